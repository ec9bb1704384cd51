#include "support/run_search.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <ranges>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/commands/connection.hpp"
#include "app/hooks.hpp"
#include "app/state.hpp"
#include "core/ad/directory_provider.hpp"
#include "core/ad/ldap/ldap_directory.hpp"
#include "core/model/ids.hpp"
#include "core/model/secret_text.hpp"
#include "core/storage/sqlite.hpp"
#include "shell/task_runtime.hpp"
#include "support/directory_servers.hpp"
#include "support/temp_dir.hpp"

namespace vexa::test::search {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kBaseDn = "DC=corp,DC=example,DC=test";
constexpr std::string_view kUsersDn = "CN=Users,DC=corp,DC=example,DC=test";
constexpr std::string_view kProgramIdentity = "dn:CN=Program Search,CN=Users,DC=corp,DC=example,DC=test";

// ---------------------------------------------------------------------------------------------
// Lines between the program's process and the search: one JSON object a line.

class Channel {
 public:
  explicit Channel(int fd) : fd_(fd) {}

  bool send(const json& message) const {
    const std::string line = message.dump() + "\n";
    std::size_t sent = 0;
    while (sent < line.size()) {
      // The program's process may kill itself while an answer is on its way to it (a kill at a
      // progress event, the worker's request in flight): that answer is lost, as a directory's
      // answer to a process that is gone, and the search goes on.
      const ssize_t n = ::send(fd_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  // The next line, or none once the other side has gone.
  std::optional<json> receive() {
    for (;;) {
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        const std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return json::parse(line);
      }
      char chunk[4096];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buffer_;
};

// ---------------------------------------------------------------------------------------------
// The program's process.

// Where the program's process kills itself: counted across the commits, the modifications sent
// and the progress events of its one step. Touched only by the step's threads, one at a time.
struct KillCounter {
  KillPlan plan;
  std::atomic<int> commits{0};
  std::atomic<int> sent{0};
  std::atomic<int> progress{0};
};
KillCounter g_kill;

// Where the program's process writes, for the searching process, what it had committed when each
// of its modifications went out (one JSON line each): a write to the page cache that survives the
// kill. Set for the step's process only.
int g_requests_log = -1;

[[noreturn]] void die_now() {
  ::raise(SIGKILL);
  std::abort();
}

// SQLite calls this right before a transaction commits (returning 0 lets it commit).
int before_commit(void*) {
  const int n = ++g_kill.commits;
  if (g_kill.plan.at == KillPlan::At::BeforeCommit && n == g_kill.plan.nth) die_now();
  return 0;
}

// ... and this once the commit is in the log.
int after_commit(void*, sqlite3*, const char*, int) {
  if (g_kill.plan.at == KillPlan::At::AfterCommit && g_kill.commits.load() == g_kill.plan.nth) die_now();
  return SQLITE_OK;
}

// The model, as the program's process reaches it: every request goes to the searching process,
// which holds the model, and is answered from there. A request that has gone out is carried out
// whatever becomes of this process afterwards, as a server does.
class RemoteDirectory final : public core::ad::DirectoryProvider {
 public:
  explicit RemoteDirectory(int fd) : channel_(fd) {
    connection_.provider = core::ad::ProviderKind::ActiveDirectory;
    connection_.domain = "CORP.EXAMPLE.TEST";
    connection_.server = "model.corp.example.test";
    connection_.base_dn = std::string(kBaseDn);
    connection_.authenticated_as = std::string(kProgramIdentity);
    connection_.transport = std::string(core::ad::transport_label(core::model::Transport::Ldaps));
    connection_.connected_at = core::now_rfc3339();
    connection_.directory_id = core::ad::domain_directory_id(connection_.domain);
  }

  const core::ad::Connection& connection() const override { return connection_; }

  core::Result<std::vector<core::model::SnapshotUser>> read_users(std::span<const std::string> attributes) override {
    const json answer = ask({{"op", "users"}});
    std::vector<core::model::SnapshotUser> users;
    for (const json& entry : answer.at("users")) {
      core::model::SnapshotUser user;
      user.dn = entry.at("dn").get<std::string>();
      user.display_name = entry.at("name").get<std::string>();
      for (const std::string& name : attributes) {
        if (const auto values = entry.at("attributes").find(name); values != entry.at("attributes").end()) {
          user.attributes[name] = values->get<std::vector<std::string>>();
        }
      }
      users.push_back(std::move(user));
    }
    return users;
  }

  core::Result<std::vector<std::string>> read_values(std::string_view dn, std::string_view attribute) override {
    const json answer = ask({{"op", "values"}, {"dn", dn}, {"attribute", attribute}});
    if (!answer.at("found").get<bool>()) return std::unexpected(core::CoreError::not_found(fmt::format("object {}", dn)));
    return answer.at("values").get<std::vector<std::string>>();
  }

  using DirectoryProvider::modify;
  core::ad::ModifyOutcome modify(std::string_view dn, std::string_view attribute, std::optional<std::string_view> remove,
                                 std::optional<std::string_view> add, const core::ad::SentCallback& sent) override {
    std::lock_guard lock(mutex_);
    json request{{"op", "modify"}, {"dn", dn}, {"attribute", attribute}, {"remove", nullptr}, {"add", nullptr}};
    if (remove) request["remove"] = *remove;
    if (add) request["add"] = *add;
    if (!channel_.send(request)) die_now();
    if (sent) sent();
    const std::optional<json> answer = channel_.receive();
    if (!answer) die_now();
    // As the LDAP provider classifies slapd's result codes.
    switch (answer->at("code").get<int>()) {
      case kLdapSuccess: return core::ad::ModifyOutcome::applied();
      case kLdapNoSuchAttribute: return core::ad::ModifyOutcome::conflict("The expected value is no longer present");
      case kLdapTypeOrValueExists: return core::ad::ModifyOutcome::conflict("The value already exists");
      case kLdapConstraintViolation: return core::ad::ModifyOutcome::failed("Constraint violation");
      case kLdapNoSuchObject: return core::ad::ModifyOutcome::failed("The object no longer exists");
      default: return core::ad::ModifyOutcome::failed("LDAP result code");
    }
  }

  void close() override {}

 private:
  json ask(const json& request) {
    std::lock_guard lock(mutex_);
    if (!channel_.send(request)) die_now();
    std::optional<json> answer = channel_.receive();
    if (!answer) die_now();
    return *answer;
  }

  core::ad::Connection connection_;
  std::mutex mutex_;
  Channel channel_;
};

// The directory as the program's process reaches it, killed right before its n-th modification
// goes out, or right after it went out and before the program hears of that (so before it can
// journal it), as the kill plan says.
class KillingDirectory final : public core::ad::DirectoryProvider {
 public:
  explicit KillingDirectory(std::shared_ptr<core::ad::DirectoryProvider> inner) : inner_(std::move(inner)) {}

  const core::ad::Connection& connection() const override { return inner_->connection(); }
  core::Result<std::vector<core::model::SnapshotUser>> read_users(std::span<const std::string> attributes) override {
    return inner_->read_users(attributes);
  }
  core::Result<std::vector<std::string>> read_values(std::string_view dn, std::string_view attribute) override {
    return inner_->read_values(dn, attribute);
  }
  using DirectoryProvider::modify;
  core::ad::ModifyOutcome modify(std::string_view dn, std::string_view attribute, std::optional<std::string_view> remove,
                                 std::optional<std::string_view> add, const core::ad::SentCallback& sent) override {
    const int n = ++g_kill.sent;
    if (g_kill.plan.at == KillPlan::At::BeforeSend && n == g_kill.plan.nth) die_now();
    return inner_->modify(dn, attribute, remove, add, [&] {
      if (g_requests_log >= 0) {
        json line{{"commits", g_kill.commits.load()}, {"dn", dn}, {"attribute", attribute}, {"remove", nullptr},
                  {"add", nullptr}};
        if (remove) line["remove"] = *remove;
        if (add) line["add"] = *add;
        const std::string text = line.dump() + "\n";
        if (::write(g_requests_log, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
      }
      if (g_kill.plan.at == KillPlan::At::AfterSend && n == g_kill.plan.nth) die_now();
      if (sent) sent();
    });
  }
  void close() override { inner_->close(); }
  std::optional<std::string> lost() const override { return inner_->lost(); }

 private:
  std::shared_ptr<core::ad::DirectoryProvider> inner_;
};

// The program's host in its process: the data folder, its tasks, and its events, of which the
// progress events count towards a kill.
class ChildHost final : public shell::Host {
 public:
  explicit ChildHost(fs::path data_dir) : data_dir_(std::move(data_dir)) {}
  ~ChildHost() override { runtime_.join_all(); }

  void emit(std::string_view event, std::string) override {
    if (event != "run-progress") return;
    const int n = ++g_kill.progress;
    if (g_kill.plan.at == KillPlan::At::AtProgress && n == g_kill.plan.nth) die_now();
  }
  std::expected<fs::path, std::string> app_data_dir() const override { return data_dir_; }
  void spawn(std::move_only_function<void()> task) override { runtime_.spawn(std::move(task)); }

  // A call as the page makes it; its reply or rejection.
  json call(const std::string& name, json args) {
    auto promise = std::make_shared<std::promise<json>>();
    auto future = promise->get_future();
    shell::CommandCall call{name, std::move(args), false, shell::Responder([promise](bool ok, std::string text) {
                              promise->set_value(json{{"ok", ok}, {"value", json::parse(text)}});
                            }),
                            {}};
    if (!app::dispatch_command(*this, call)) call.responder.reject(shell::command_not_found(name));
    return future.get();
  }

 private:
  fs::path data_dir_;
  shell::TaskRuntime runtime_;
};

struct SlapdLogin {
  std::uint16_t port = 0;
  std::string user_dn;
  std::string password;
  std::string ca_file;
};

struct Job;
fs::path requests_log(const Job& job);

// What one program process is to do.
struct Job {
  Backend backend = Backend::Model;
  fs::path data_dir;
  bool set_up = false;  // the first start: the project, its plans and groups, the first read
  const Scenario* scenario = nullptr;
  Step step;
  std::string project_id;
  std::vector<std::string> plan_ids;
  std::vector<std::int64_t> run_ids;
  SlapdLogin slapd;
};

fs::path requests_log(const Job& job) { return job.data_dir.parent_path() / "requests.jsonl"; }

json set_up_project(ChildHost& host, const Scenario& scenario) {
  const json profile{{"server", ""}, {"domain", ""}, {"username", ""}};
  json project = host.call("create_project", {{"name", "Search"}, {"connection", profile}});
  const std::string project_id = project.at("value").at("id").get<std::string>();
  json plans = json::array();
  for (std::size_t i = 0; i < scenario.plans.size(); ++i) {
    json plan = host.call("create_plan", {{"projectId", project_id}, {"name", fmt::format("Plan {}", i + 1)}});
    const std::string plan_id = plan.at("value").at("id").get<std::string>();
    plans.push_back(plan_id);
    for (const Group& group : scenario.plans[i]) {
      // A group that overlaps another of its plan is refused; the plan goes on without it.
      host.call("create_group", {{"planId", plan_id},
                                 {"draft", {{"attribute", group.attribute}, {"sourceValues", group.sources},
                                            {"targetValue", group.target}}}});
    }
  }
  host.call("read_directory", {{"projectId", project_id}});
  return {{"projectId", project_id}, {"plans", plans}};
}

json act(ChildHost& host, const Job& job) {
  switch (job.step.kind) {
    case Step::Kind::Read: return host.call("read_directory", {{"projectId", job.project_id}});
    case Step::Kind::Apply: {
      const std::string& plan_id = job.plan_ids.at(static_cast<std::size_t>(job.step.plan));
      json preview = host.call("preview_plan", {{"planId", plan_id}});
      if (!preview.at("ok").get<bool>()) return preview;
      const json& summary = preview.at("value").at("summary");
      if (summary.at("totalChanges").get<int>() == 0) return json{{"ok", true}, {"value", "no changes"}};
      json confirmation = nullptr;
      if (summary.at("requiresTypedConfirmation").get<bool>()) confirmation = preview.at("value").at("confirmationWord");
      return host.call("apply_plan", {{"planId", plan_id},
                                      {"fingerprint", preview.at("value").at("fingerprint")},
                                      {"confirmation", confirmation}});
    }
    case Step::Kind::Rollback:
    case Step::Kind::Redo: {
      const std::int64_t run_id = job.run_ids.at(static_cast<std::size_t>(job.step.run));
      return host.call(job.step.kind == Step::Kind::Rollback ? "rollback_run" : "redo_run", {{"runId", run_id}});
    }
    case Step::Kind::ThirdParty: break;
  }
  return json{{"ok", false}, {"value", "not a step of the program"}};
}

[[noreturn]] void program_process(const Job& job, int fd) {
  g_kill.plan = job.step.kill;
  g_requests_log = ::open(requests_log(job).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (g_requests_log < 0) std::abort();
  Channel out(fd);
  ChildHost host(job.data_dir);
  if (auto ready = app::setup_app_state(host); !ready) {
    out.send({{"op", "done"}, {"result", {{"ok", false}, {"value", ready.error()}}}});
    ::_exit(3);
  }
  auto& state = *host.state<app::AppState>();
  std::shared_ptr<core::ad::DirectoryProvider> provider;
  if (job.backend == Backend::Model) {
    provider = std::make_shared<RemoteDirectory>(fd);
  } else {
    auto connected = core::ad::ldap::ldap_connect(
        "localhost", std::nullopt,
        core::ad::ldap::ExplicitCredentials{job.slapd.user_dn, core::model::SecretText(std::string(job.slapd.password))},
        job.slapd.port, core::model::Transport::Ldaps, fs::path(job.slapd.ca_file));
    if (!connected) {
      out.send({{"op", "done"}, {"result", {{"ok", false}, {"value", connected.error().text()}}}});
      ::_exit(3);
    }
    provider = std::shared_ptr<core::ad::DirectoryProvider>(std::move(*connected));
  }
  app::commands::replace_connection(state, std::make_shared<KillingDirectory>(std::move(provider)));
  {
    auto db = state.db.lock();
    sqlite3_commit_hook(db->handle(), &before_commit, nullptr);
    sqlite3_wal_hook(db->handle(), &after_commit, nullptr);
  }
  const json result = job.set_up ? json{{"ok", true}, {"value", set_up_project(host, *job.scenario)}} : act(host, job);
  out.send({{"op", "done"}, {"result", result}});
  ::_exit(0);
}

// ---------------------------------------------------------------------------------------------
// The searching process.

const char* kind_text(Step::Kind kind) {
  switch (kind) {
    case Step::Kind::Read: return "read";
    case Step::Kind::Apply: return "apply";
    case Step::Kind::Rollback: return "undo";
    case Step::Kind::Redo: return "redo";
    case Step::Kind::ThirdParty: return "edit";
  }
  return "?";
}

const char* kill_text(KillPlan::At at) {
  switch (at) {
    case KillPlan::At::None: return "";
    case KillPlan::At::BeforeCommit: return "before commit";
    case KillPlan::At::AfterCommit: return "after commit";
    case KillPlan::At::BeforeSend: return "before request";
    case KillPlan::At::AfterSend: return "after request";
    case KillPlan::At::AtProgress: return "at progress event";
  }
  return "?";
}

std::string quoted(const std::optional<std::string>& value) { return value ? fmt::format("'{}'", *value) : "-"; }

std::string step_text(const Step& step) {
  std::string text;
  switch (step.kind) {
    case Step::Kind::Read: text = "read the directory"; break;
    case Step::Kind::Apply: text = fmt::format("apply plan {}", step.plan + 1); break;
    case Step::Kind::Rollback: text = fmt::format("undo run {}", step.run + 1); break;
    case Step::Kind::Redo: text = fmt::format("redo run {}", step.run + 1); break;
    case Step::Kind::ThirdParty:
      text = fmt::format("someone else on {} {}: remove {}, add {}", step.edit.dn, step.edit.attribute,
                         quoted(step.edit.remove), quoted(step.edit.add));
      break;
  }
  if (step.kill.at != KillPlan::At::None) text += fmt::format(", killed {} {}", kill_text(step.kill.at), step.kill.nth);
  return text;
}

// A change as the record holds it.
struct ChangeRow {
  std::int64_t id = 0;
  std::int64_t run_id = 0;
  std::string dn;
  std::string attribute;
  std::string old_value;
  std::string new_value;
  bool target_added = false;
  std::string state;
  std::optional<std::string> send_action;
  bool send_target_added = false;
  std::optional<std::vector<std::string>> send_values;  // the values its open send met
};

struct AuditRow {
  std::int64_t id = 0;
  std::int64_t change_id = 0;
  std::string action;
  std::string result;
  bool found_in_effect = false;  // an earlier execution's modification, found made and recorded now
  // An undo refused because its old value is back in another case (by someone else's hand, as the
  // program sees it): the old value is not given back.
  bool old_back_otherwise = false;
  std::string message;  // as recorded; for the trace
};

enum class Direction : std::uint8_t { Forward, Back };

// A modification that the directory made.
struct Received {
  std::size_t step = 0;
  bool program = false;
  ModelModification modification;
  ModelOutcome outcome;
  std::int64_t change_id = 0;  // program: the change it was made for, once known
  Direction direction = Direction::Forward;
  std::vector<std::string> before;  // the values it met
  // An undo recorded with nothing sent (nothing was left to do): no modification of the directory.
  bool without_modification = false;
  // An undo that found its old value there already and only took its new value away: the old value
  // is now held for those it was taken from too, though nothing was sent for it. Not a modification
  // (checks 2 and 1 do not count it); to the values it is a touch of the old value by that change.
  bool shares_old = false;
  // Whether its change had added its new value, as the change's record said right after the step
  // (a later execution rewrites it: a redo that meets a conflict records that it added nothing).
  std::optional<bool> target_added_then = std::nullopt;
  // An undo's removal of a value that another change had put there, after that change's undo had
  // left it to this change (see left_to_it), as judged right after the step.
  bool left_to_it = false;
  // The program was killed right after this request went out, before it could journal that
  // it had sent it: as after a power loss, the program cannot take it for its own, and its change
  // keeps the state it had.
  bool unmarked = false;
};

bool same_texts(std::vector<std::string> a, std::vector<std::string> b) {
  std::ranges::sort(a);
  std::ranges::sort(b);
  return a == b;
}

std::vector<std::string> texts_of(const std::vector<ModelValue>& values) {
  std::vector<std::string> out;
  for (const ModelValue& v : values) out.push_back(v.text);
  return out;
}

class World {
 public:
  World(const Stage& stage, const Scenario& scenario) : stage_(stage), scenario_(scenario) {
    for (const Scenario::User& user : scenario.users) model_.add_user(user.dn, user.name, user.attributes);
    initial_ = model_;
    if (stage.backend == Backend::Slapd) add_to_slapd();
  }
  ~World() {
    if (stage_.backend == Backend::Slapd) remove_from_slapd();
  }
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  // The first start of the program: the project with its plans, and the first read.
  void set_up() {
    Job job = job_for(Step{});
    job.set_up = true;
    const json result = run_program(job);
    const json& value = result.at("value");
    project_id_ = value.at("projectId").get<std::string>();
    for (const json& id : value.at("plans")) plan_ids_.push_back(id.get<std::string>());
  }

  // Plays one step; the program's answer (none when it was killed or the step is not the
  // program's), and whether the step could be played at all.
  struct StepResult {
    bool played = false;
    bool killed = false;
    std::optional<json> answer;
  };

  StepResult play_step(const Step& step) {
    ++steps_;
    if (step.kind == Step::Kind::Apply || step.kind == Step::Kind::Rollback || step.kind == Step::Kind::Redo) {
      execution_steps_.insert(steps_);
    }
    if (step.kind == Step::Kind::ThirdParty) {
      third_party(step.edit);
      return {true, false, std::nullopt};
    }
    if ((step.kind == Step::Kind::Rollback || step.kind == Step::Kind::Redo) &&
        static_cast<std::size_t>(step.run) >= runs_.size()) {
      return {};
    }
    const std::size_t runs_before = runs_.size();
    Job job = job_for(step);
    killed_ = false;
    const json result = run_program(job);
    StepResult out{true, killed_, std::nullopt};
    if (!killed_) out.answer = result;
    if (killed_) kill_points_.insert(fmt::format("{} {} ({})", kill_text(step.kill.at), step.kill.nth, kind_text(step.kind)));
    read_record();
    // A new run: the apply created it (even when it was killed before it could answer).
    if (step.kind == Step::Kind::Apply) {
      for (const auto& [id, rows] : changes_by_run_) {
        if (std::ranges::find(runs_, id) == runs_.end()) runs_.push_back(id);
      }
    }
    attribute(step, runs_before);
    leave_co_held_values();
    count_undos_without_modification();
    for (Received& r : received_) {
      if (r.step != steps_ || r.change_id == 0 || r.target_added_then) continue;
      if (const ChangeRow* c = change(r.change_id)) r.target_added_then = c->target_added;
      r.left_to_it = r.direction == Direction::Back && left_to_it(r);
    }
    // A value that is gone is held for nobody.
    std::erase_if(co_held_, [&](const auto& entry) {
      const auto& [dn, attribute, text] = entry.first;
      const auto values = model_.values(dn, attribute).value_or(std::vector<ModelValue>{});
      return std::ranges::none_of(values, [&](const ModelValue& v) { return v.text == text; });
    });
    return out;
  }

  // The checks after a step; the first that fails, described.
  std::optional<std::string> check() {
    if (auto broken = check_against_slapd()) return broken;
    if (auto broken = check_received()) return broken;
    if (auto broken = check_claims()) return broken;
    return std::nullopt;
  }

  // Check 5, for a sequence without other administrators: every run redone to the end, then
  // undone to the end, each in a random order of the runs.
  std::optional<std::string> round_trip(std::uint64_t seed) {
    std::mt19937_64 random(seed);
    std::vector<int> order(runs_.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
    // Each in rounds over all runs, a new random order each round, until a round moves nothing:
    // a run that meets another run's later change of the same value (a conflict) gets to it once
    // that run has been undone.
    for (const Step::Kind kind : {Step::Kind::Redo, Step::Kind::Rollback}) {
      for (int round = 0; round < 4; ++round) {
        std::ranges::shuffle(order, random);
        const std::vector<ChangeRow> before = changes_;
        for (const int run : order) {
          if (!has_work(runs_[static_cast<std::size_t>(run)], kind)) continue;
          Step step{kind, 0, run, {}, {}};
          play_step(step);
          if (std::getenv("VEXA_SEARCH_TRACE") != nullptr) std::printf("  round trip: %s\n%s", step_text(step).c_str(), dump().c_str());
          if (auto broken = check()) return fmt::format("{} (in the round trip: {})", *broken, step_text(step));
        }
        const bool moved = !std::ranges::equal(before, changes_, [](const ChangeRow& a, const ChangeRow& b) {
          return a.state == b.state && a.send_action == b.send_action;
        });
        if (!moved) break;
      }
    }
    // A change that found its target there in another case only removed its old value: its undo
    // asks for the target as the change named it, finds the other case, and records a conflict
    // without touching anything. Such a value is not given back by design, so check 5 leaves the
    // values that such a change touched aside.
    std::set<std::pair<std::string, std::string>> stood_in;
    for (const Received& r : received_) {
      if (!r.program || r.direction != Direction::Forward || r.modification.add || r.change_id == 0) continue;
      const ChangeRow* c = change(r.change_id);
      if (c != nullptr && std::ranges::find(r.before, c->new_value) == r.before.end()) stood_in.insert({c->dn, c->attribute});
    }
    // Two changes of one value whose targets differ in case only can hold each other up: the one
    // undone first gives back a value that the other's undo takes for its own old value put back by
    // someone else in another case, and that undo is refused ("… already exists again on this
    // object.") so as not to overwrite it. The program cannot tell that value from someone else's,
    // so such a value is left aside too.
    for (const AuditRow& a : audit_) {
      if (!a.old_back_otherwise) continue;
      if (const ChangeRow* c = change(a.change_id)) stood_in.insert({c->dn, c->attribute});
    }
    // The same when the value that the undo's change put there is held for another change too (so
    // the undo leaves it) and the old value differs from it in case only: the directory refuses to
    // hold both, and the undo is a conflict.
    for (const Received& r : received_) {
      if (r.program && r.direction == Direction::Back && r.outcome.code == kLdapTypeOrValueExists) {
        stood_in.insert({r.modification.dn, r.modification.attribute});
      }
    }
    // A request the program was killed right after, before it could journal it, made its change
    // without the program knowing: its record keeps the state before it, and the round trip
    // cannot undo what it does not know it did (as after a power loss).
    for (const Received& r : received_) {
      if (r.unmarked) stood_in.insert({r.modification.dn, r.modification.attribute});
    }
    for (const std::string& dn : model_.users()) {
      const auto now = model_.attributes(dn);
      const auto before = initial_.attributes(dn);
      std::set<std::string> names;
      for (const auto& [name, values] : now) names.insert(name);
      for (const auto& [name, values] : before) names.insert(name);
      for (const std::string& name : names) {
        if (stood_in.contains({dn, name})) continue;
        const auto a = now.find(name);
        const auto b = before.find(name);
        const std::vector<std::string> va = a == now.end() ? std::vector<std::string>{} : a->second;
        const std::vector<std::string> vb = b == before.end() ? std::vector<std::string>{} : b->second;
        if (!same_texts(va, vb)) {
          return fmt::format("check 5: after every run was redone and undone to the end, {} {} holds {} instead of {}",
                             dn, name, nlohmann::json(va).dump(), nlohmann::json(vb).dump());
        }
      }
    }
    return std::nullopt;
  }

  // What the record and the directory hold, for VEXA_SEARCH_TRACE.
  std::string dump() const {
    std::string out;
    for (const ChangeRow& c : changes_) {
      out += fmt::format("    #{} run {} {} {}: '{}' -> '{}' {}{}{}\n", c.id, c.run_id, c.dn.substr(3, c.dn.find(',') - 3),
                         c.attribute, c.old_value, c.new_value, c.state, c.target_added ? " (added)" : "",
                         c.send_action ? fmt::format(" open send {}{}", *c.send_action, c.send_target_added ? "+" : "") : "");
    }
    for (const std::string& dn : model_.users()) {
      out += fmt::format("    {}: {}\n", dn.substr(3, dn.find(',') - 3), nlohmann::json(model_.attributes(dn)).dump());
    }
    // The audit entries of the last step.
    const std::int64_t before = audit_marks_.size() >= 2 ? audit_marks_[audit_marks_.size() - 2] : 0;
    for (const AuditRow& a : audit_) {
      if (a.id > before) out += fmt::format("    audit {}: #{} {} {} {}\n", a.id, a.change_id, a.action, a.result, a.message);
    }
    return out;
  }

  const std::set<std::string>& kill_points() const { return kill_points_; }
  std::size_t runs() const { return runs_.size(); }
  const DirectoryModel& directory() const { return model_; }
  std::vector<std::string> states_of_run(std::size_t run) const {
    std::vector<std::string> out;
    if (run >= runs_.size()) return out;
    const auto found = changes_by_run_.find(runs_[run]);
    if (found == changes_by_run_.end()) return out;
    for (const ChangeRow& row : found->second) out.push_back(row.state);
    return out;
  }
  // Whether the latest answer was the refusal of an outdated snapshot.
  static bool outdated(const std::optional<json>& answer) {
    return answer && !answer->at("ok").get<bool>() &&
           answer->at("value").dump().find("Read the directory again before applying") != std::string::npos;
  }
  // The modification that one of the program's changes would make next, for an edit of someone
  // else that makes exactly that modification: the old value replaced by the new one for a change
  // not in effect, the other way for one that is.
  std::optional<ModelModification> some_change_made_by_hand(std::mt19937_64& random) const {
    if (changes_.empty()) return std::nullopt;
    const ChangeRow& c = changes_[random() % changes_.size()];
    if (c.state == "applied") return ModelModification{c.dn, c.attribute, c.new_value, c.old_value};
    return ModelModification{c.dn, c.attribute, c.old_value, c.new_value};
  }

 private:
  static ModelModification open_send_modification(const ChangeRow& c) {
    ModelModification m{c.dn, c.attribute, std::nullopt, std::nullopt};
    if (*c.send_action == "rollback") {
      if (c.send_target_added) m.remove = c.new_value;
      // An old value that was back already (in some case) is not added again.
      const bool back = c.send_values && std::ranges::any_of(*c.send_values, [&](const std::string& v) {
                          return v != c.new_value && directory_values_match(v, c.old_value);
                        });
      if (!back) m.add = c.old_value;
    } else {
      m.remove = c.old_value;
      if (c.send_target_added) m.add = c.new_value;
    }
    return m;
  }

  bool has_work(std::int64_t run_id, Step::Kind kind) const {
    const auto found = changes_by_run_.find(run_id);
    if (found == changes_by_run_.end()) return false;
    return std::ranges::any_of(found->second, [&](const ChangeRow& c) {
      // What each action takes up again.
      if (c.send_action) return true;
      if (kind == Step::Kind::Redo) return c.state == "pending" || c.state == "failed" || c.state == "conflict";
      return c.state == "applied" || c.state == "rollbackFailed" || c.state == "rollbackConflict";
    });
  }

  Job job_for(const Step& step) const {
    Job job;
    job.backend = stage_.backend;
    job.data_dir = folder_.path() / "app.vexa.orrin";
    job.scenario = &scenario_;
    job.step = step;
    job.project_id = project_id_;
    job.plan_ids = plan_ids_;
    job.run_ids = runs_;
    if (stage_.backend == Backend::Slapd) {
      job.slapd = {static_cast<std::uint16_t>(std::stoi(stage_.servers->value("LDAPS_PORT"))),
                   stage_.servers->value("USER_DN"), stage_.servers->value("USER_PASSWORD"),
                   stage_.servers->value("CA_FILE")};
    }
    return job;
  }

  // Starts the program's process for `job`, answers its requests of the model until it ends, and
  // gives its result (null when it was killed).
  json run_program(const Job& job) {
    const std::uintmax_t slapd_from = stage_.backend == Backend::Slapd ? stage_.servers->log_end() : 0;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
      ::close(fds[0]);
      program_process(job, fds[1]);
    }
    ::close(fds[1]);
    Channel channel(fds[0]);
    json result = nullptr;
    while (std::optional<json> message = channel.receive()) {
      const std::string op = message->at("op").get<std::string>();
      if (op == "done") {
        result = message->at("result");
      } else if (op == "users") {
        json users = json::array();
        for (const std::string& dn : model_.users()) {
          users.push_back({{"dn", dn}, {"name", model_.display_name(dn)}, {"attributes", model_.attributes(dn)}});
        }
        channel.send({{"users", users}});
      } else if (op == "values") {
        const auto values = model_.values(message->at("dn").get<std::string>(), message->at("attribute").get<std::string>());
        channel.send({{"found", values.has_value()}, {"values", values ? texts_of(*values) : std::vector<std::string>{}}});
      } else if (op == "modify") {
        ModelModification m{message->at("dn").get<std::string>(), message->at("attribute").get<std::string>(),
                            std::nullopt, std::nullopt};
        if (!message->at("remove").is_null()) m.remove = message->at("remove").get<std::string>();
        if (!message->at("add").is_null()) m.add = message->at("add").get<std::string>();
        const std::vector<std::string> before = texts_of(model_.values(m.dn, m.attribute).value_or(std::vector<ModelValue>{}));
        const ModelOutcome outcome = model_.modify(m, ValueOwner{ValueOwner::Kind::Program, 0});
        received_.push_back(Received{steps_, true, m, outcome, 0, Direction::Forward, before});
        channel.send({{"code", outcome.code}});
      }
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    killed_ = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    if (!killed_ && (!WIFEXITED(status) || WEXITSTATUS(status) != 0)) {
      throw std::runtime_error(fmt::format("the program's process ended with status {}: {}", status, result.dump()));
    }
    if (stage_.backend == Backend::Slapd) {
      // A program killed while its request was on its way: slapd may still be carrying it out.
      stage_.servers->wait_for_connections_closed(slapd_from);
      replay_slapd_log();
    }
    if (killed_) mark_unjournalled_request(job);
    return result;
  }

  // A program killed after a request went out and before it committed anything after it (right
  // after the request, or right before the next commit) could not journal that request: the last
  // modification of the step that the directory made for such a request is marked unmarked.
  void mark_unjournalled_request(const Job& job) {
    std::ifstream in(requests_log(job));
    std::vector<json> requests;
    for (std::string line; std::getline(in, line);) requests.push_back(json::parse(line));
    const KillPlan& kill = job.step.kill;
    std::optional<json> unjournalled;
    if (kill.at == KillPlan::At::AfterSend && static_cast<std::size_t>(kill.nth) == requests.size()) {
      unjournalled = requests.back();
    } else if (kill.at == KillPlan::At::BeforeCommit && !requests.empty() &&
               requests.back().at("commits").get<int>() == kill.nth - 1) {
      unjournalled = requests.back();
    }
    if (!unjournalled) return;
    const auto text = [&](const char* key) -> std::optional<std::string> {
      if (unjournalled->at(key).is_null()) return std::nullopt;
      return unjournalled->at(key).get<std::string>();
    };
    const std::string dn = scenario_dn(unjournalled->at("dn").get<std::string>());
    const auto last = std::ranges::find_if(received_ | std::views::reverse, [&](const Received& r) {
      return r.program && r.step == steps_ && r.modification.dn == dn &&
             r.modification.attribute == unjournalled->at("attribute").get<std::string>() &&
             r.modification.remove == text("remove") && r.modification.add == text("add");
    });
    if (last != std::ranges::rend(received_)) last->unmarked = true;
  }

  // Someone else's edit, made straight in the directory.
  void third_party(const ModelModification& m) {
    if (stage_.backend == Backend::Model) {
      const std::vector<std::string> before = texts_of(model_.values(m.dn, m.attribute).value_or(std::vector<ModelValue>{}));
      const ModelOutcome outcome = model_.modify(m, ValueOwner{ValueOwner::Kind::ThirdParty, 0});
      received_.push_back(Received{steps_, false, m, outcome, 0, Direction::Forward, before});
      return;
    }
    std::string ldif = fmt::format("dn: {}\nchangetype: modify\n", m.dn);
    if (m.remove) ldif += fmt::format("delete: {}\n{}:: {}\n-\n", m.attribute, m.attribute, base64(*m.remove));
    if (m.add) ldif += fmt::format("add: {}\n{}:: {}\n-\n", m.attribute, m.attribute, base64(*m.add));
    slapd_modify_as_manager(ldif, /*may_fail=*/true);
    replay_slapd_log();
  }

  // Reads the record back: every change and every audit entry.
  void read_record() {
    auto opened = core::storage::Database::open(folder_.path() / "app.vexa.orrin" / "vexa-orrin.db");
    if (!opened) throw std::runtime_error(opened.error().text());
    core::storage::Database& db = *opened;
    changes_.clear();
    changes_by_run_.clear();
    audit_.clear();
    {
      auto stmt = db.prepare(
          "SELECT c.id, c.run_id, c.user_dn, c.attribute, c.old_value, c.new_value, c.target_added, c.state, s.action, "
          "s.target_added, s.values_met FROM run_changes c LEFT JOIN sends s ON s.id = (SELECT MAX(o.id) FROM sends o "
          "WHERE o.change_id = c.id AND o.open = 1) ORDER BY c.id");
      if (!stmt) throw std::runtime_error(stmt.error().text());
      while (*stmt->step()) {
        ChangeRow row;
        row.id = *stmt->integer(0);
        row.run_id = *stmt->integer(1);
        row.dn = scenario_dn(*stmt->text(2));
        row.attribute = *stmt->text(3);
        row.old_value = *stmt->text(4);
        row.new_value = *stmt->text(5);
        row.target_added = *stmt->integer(6) != 0;
        row.state = *stmt->text(7);
        if (const auto action = *stmt->optional_text(8)) {
          row.send_action = *action;
          row.send_target_added = *stmt->integer(9) != 0;
          if (const auto values = *stmt->optional_text(10)) {
            row.send_values = nlohmann::json::parse(*values).get<std::vector<std::string>>();
          }
        }
        changes_.push_back(row);
        changes_by_run_[row.run_id].push_back(row);
        if (row.send_action) {
          const ModelModification m = open_send_modification(row);
          open_sends_[{row.id, *row.send_action == "rollback" ? Direction::Back : Direction::Forward}].insert({m.remove, m.add});
        }
      }
    }
    auto stmt = db.prepare("SELECT id, change_id, action, result, message FROM audit_log ORDER BY id");
    if (!stmt) throw std::runtime_error(stmt.error().text());
    while (*stmt->step()) {
      const std::optional<std::string> message = *stmt->optional_text(4);
      AuditRow row{*stmt->integer(0), *stmt->integer(1), *stmt->text(2), *stmt->text(3),
                   message && message->starts_with("The change was found in effect"), false, message.value_or("")};
      row.old_back_otherwise = row.action == "rollback" && message && message->ends_with("already exists again on this object.");
      audit_.push_back(row);
    }
    // The step of each audit entry: the entries above the last mark came with this step.
    const std::int64_t last = audit_.empty() ? 0 : audit_.back().id;
    audit_marks_.push_back(last);
  }

  // A DN as the scenario spells it: slapd writes the attribute types of a DN in lower case, in its
  // log and in what it reads back.
  std::string scenario_dn(const std::string& dn) const {
    const auto same = [&](const std::string& known) {
      return known.size() == dn.size() && std::ranges::equal(known, dn, [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
             });
    };
    const auto user = std::ranges::find_if(model_.users(), same);
    return user == model_.users().end() ? dn : *user;
  }

  const ChangeRow* change(std::int64_t id) const {
    const auto found = std::ranges::find(changes_, id, &ChangeRow::id);
    return found == changes_.end() ? nullptr : &*found;
  }

  // The step in which the audit entry `id` was written.
  std::size_t step_of_entry(std::int64_t id) const {
    for (std::size_t s = 0; s < audit_marks_.size(); ++s) {
      if (audit_marks_[s] >= id) return s;
    }
    return audit_marks_.size();
  }

  // An undo that found nothing left to do (its old value given back already by another change's
  // undo, its new value held by someone else) is recorded with no modification: counted for check 2
  // when the directory bears it out right after the step (its old value there, its new value not
  // one that it put there).
  void count_undos_without_modification() {
    for (const AuditRow& a : audit_) {
      if (a.id <= counted_to_ || a.action != "rollback" || a.result != "success") continue;
      if (a.found_in_effect) {
        // An undo cut off after it only took its new value away, its old value there already:
        // found made now, it gave the old value back all the same.
        const ChangeRow* c = change(a.change_id);
        const auto last_back = std::ranges::find_if(received_ | std::views::reverse, [&](const Received& r) {
          return r.program && !r.shares_old && r.change_id == a.change_id && r.direction == Direction::Back &&
                 r.outcome.code == kLdapSuccess;
        });
        if (c != nullptr && last_back != std::ranges::rend(received_) && !last_back->modification.add) {
          give_back_to_those_it_took_from(*c);
        }
        continue;
      }
      const auto sent_now = [&](bool adding) {
        return std::ranges::any_of(received_, [&](const Received& r) {
          return r.program && !r.shares_old && r.step == steps_ && r.change_id == a.change_id &&
                 r.direction == Direction::Back && (!adding || r.modification.add.has_value());
        });
      };
      const ChangeRow* c = change(a.change_id);
      if (c == nullptr) continue;
      const auto values = model_.values(c->dn, c->attribute).value_or(std::vector<ModelValue>{});
      const bool old_there = std::ranges::any_of(values, [&](const ModelValue& v) { return v.text == c->old_value; });
      if (sent_now(false)) {
        if (!sent_now(true) && old_there) {
          Received shared{steps_, true, {c->dn, c->attribute, std::nullopt, c->old_value}, {kLdapSuccess, std::nullopt},
                          a.change_id, Direction::Back, texts_of(values)};
          shared.shares_old = true;
          received_.push_back(std::move(shared));
          give_back_to_those_it_took_from(*c);
        }
        continue;
      }
      const bool new_its_own = std::ranges::any_of(values, [&](const ModelValue& v) {
        return v.text == c->new_value && v.owner == ValueOwner{ValueOwner::Kind::Program, c->id};
      });
      if (!old_there || new_its_own) continue;
      // Counted as what it is to the values: the old value given back (to those that hold it).
      Received done{steps_, true, {c->dn, c->attribute, std::nullopt, c->old_value}, {kLdapSuccess, std::nullopt},
                    a.change_id, Direction::Back, texts_of(values)};
      done.without_modification = true;
      received_.push_back(std::move(done));
      give_back_to_those_it_took_from(*c);
    }
    if (!audit_.empty()) counted_to_ = audit_.back().id;
  }

  using ValueKey = std::tuple<std::string, std::string, std::string>;

  // The owner of the value that the last modification forward of change `id` took away.
  std::optional<ValueOwner> taken_from(std::int64_t id) const {
    std::optional<ValueOwner> owner;
    for (const Received& r : received_) {
      if (r.program && r.change_id == id && r.direction == Direction::Forward && r.outcome.code == kLdapSuccess &&
          r.outcome.removed) {
        owner = r.outcome.removed->owner;
      }
    }
    return owner;
  }

  // An undo that found its old value there already (held by whoever put it there since) gives it
  // back to those it took it from all the same: the value is held for them too.
  void give_back_to_those_it_took_from(const ChangeRow& c) {
    const std::optional<ValueOwner> owner = taken_from(c.id);
    if (!owner) return;
    std::vector<ValueOwner>& holders = co_held_[{c.dn, c.attribute, c.old_value}];
    if (std::ranges::find(holders, *owner) == holders.end()) holders.push_back(*owner);
  }

  // After the undos of a step: a value that an undo left in place although its change had put it
  // there (it was held for others too) is theirs again. Runs before this step's undos are counted.
  void leave_co_held_values() {
    for (const AuditRow& a : audit_) {
      if (a.id <= counted_to_ || a.action != "rollback" || a.result != "success") continue;
      const ChangeRow* c = change(a.change_id);
      if (c == nullptr) continue;
      const auto held = co_held_.find({c->dn, c->attribute, c->new_value});
      if (held == co_held_.end()) continue;
      const ValueOwner own{ValueOwner::Kind::Program, c->id};
      const auto values = model_.values(c->dn, c->attribute).value_or(std::vector<ModelValue>{});
      const bool still_its_own = std::ranges::any_of(
          values, [&](const ModelValue& v) { return v.text == c->new_value && v.owner == own; });
      const auto other = std::ranges::find_if(held->second, [&](const ValueOwner& o) { return o != own; });
      if (still_its_own && other != held->second.end()) model_.reassign(c->dn, c->attribute, c->new_value, own, *other);
    }
  }

  // Whether `r`, an undo's removal of a value that another change of the program had put there, took
  // it as the value that an undo had given back to its own change while that other change held it,
  // after the other change's own undo had left it: the value was its change's again.
  bool left_to_it(const Received& r) const {
    const std::optional<ModelValue>& removed = r.outcome.removed;
    if (!removed || removed->owner.kind != ValueOwner::Kind::Program || removed->owner.change_id == r.change_id) {
      return false;
    }
    const auto held = co_held_.find({r.modification.dn, r.modification.attribute, removed->text});
    if (held == co_held_.end() ||
        std::ranges::find(held->second, ValueOwner{ValueOwner::Kind::Program, r.change_id}) == held->second.end()) {
      return false;
    }
    std::int64_t forward = 0;
    std::int64_t back = 0;
    for (const AuditRow& a : audit_) {
      if (a.change_id != removed->owner.change_id || a.result != "success") continue;
      (a.action == "rollback" ? back : forward) = a.id;
    }
    return back > forward;
  }

  // Names the change that each of this step's modifications of the program was made for: an apply
  // or a redo removes a change's old value; an undo adds it back.
  void attribute(const Step& step, std::size_t runs_before) {
    std::vector<std::int64_t> candidates;
    if (step.kind == Step::Kind::Apply) {
      for (std::size_t r = runs_before; r < runs_.size(); ++r) candidates.push_back(runs_[r]);
    } else if (step.kind == Step::Kind::Rollback || step.kind == Step::Kind::Redo) {
      candidates.push_back(runs_[static_cast<std::size_t>(step.run)]);
    }
    for (Received& r : received_) {
      if (!r.program || r.step != steps_ || r.change_id != 0) continue;
      // Two changes of one run may name the same request (an undo that only takes away a value
      // that both added): the one that the step moved to its made state is the one it was for.
      bool settled = false;
      for (const std::int64_t run : candidates) {
        for (const ChangeRow& c : changes_by_run_[run]) {
          if (settled || c.dn != r.modification.dn || c.attribute != r.modification.attribute) continue;
          const bool made = c.state == (step.kind == Step::Kind::Rollback ? "rolledBack" : "applied");
          if (step.kind != Step::Kind::Rollback && r.modification.remove == c.old_value) {
            r.change_id = c.id;
            r.direction = Direction::Forward;
            settled = made;
          } else if (step.kind == Step::Kind::Rollback &&
                     (r.modification.add ? r.modification.add == c.old_value
                                         : c.target_added && r.modification.remove == c.new_value)) {
            // An undo gives back the change's old value; one whose old value was back already only
            // takes away the new value that the change had added.
            r.change_id = c.id;
            r.direction = Direction::Back;
            settled = made;
          }
        }
      }
      // The value it added is that change's; the value an undo puts back is again whoever's it was
      // before the change took it away.
      if (r.change_id != 0 && r.outcome.code == kLdapSuccess && r.modification.add) {
        ValueOwner owner{ValueOwner::Kind::Program, r.change_id};
        if (r.direction == Direction::Back) {
          for (const Received& earlier : received_) {
            if (&earlier == &r) break;
            if (earlier.program && earlier.change_id == r.change_id && earlier.direction == Direction::Forward &&
                earlier.outcome.code == kLdapSuccess && earlier.outcome.removed) {
              owner = earlier.outcome.removed->owner;
            }
          }
        }
        model_.reassign(r.modification.dn, r.modification.attribute, *r.modification.add,
                        ValueOwner{ValueOwner::Kind::Program, 0}, owner);
      }
    }
  }

  // Checks 2, 3, 4 and the second half of 1, on what the directory received.
  std::optional<std::string> check_received() {
    std::map<std::pair<std::int64_t, Direction>, int> made;
    for (const Received& r : received_) {
      if (!r.program) continue;
      if (r.change_id == 0) {
        return fmt::format("the program sent a modification that no change of the step explains: {} {} remove {}, add {}",
                           r.modification.dn, r.modification.attribute, quoted(r.modification.remove),
                           quoted(r.modification.add));
      }
      if (r.outcome.code != kLdapSuccess || r.shares_old) continue;
      // A request the program could not journal is not its own to record; what it did to the values
      // is still held to checks 3 and 4.
      if (!r.unmarked) ++made[{r.change_id, r.direction}];
      const std::optional<ModelValue>& removed = r.outcome.removed;
      if (!removed) continue;
      // Check 3: an undo takes away only what that change put there (or what someone else put
      // there in the one way that the program cannot tell from its own modification, below).
      // Someone else's value is the change's own when it is the very bytes the change put there:
      // written back as they were after an edit of someone else's, or made by someone else exactly
      // as the change would have made them. Nothing of anyone else's is lost when it goes, and no
      // record or value could tell it from the change's own. A value that another change of the
      // program put there again is never the change's own: the program's records tell it apart.
      const ChangeRow* undone = change(r.change_id);
      const bool taken_as_its_own = removed->owner.kind != ValueOwner::Kind::Program && undone != nullptr &&
                                    r.target_added_then.value_or(undone->target_added) &&
                                    removed->text == undone->new_value;
      // A value that the program put there with a request it could not journal (killed right
      // after it went out) is, to the program, what its records say is there: where that is the
      // very value the undone change put there, the undo takes it as the change's own.
      const bool put_unjournalled =
          removed->owner.kind == ValueOwner::Kind::Program && undone != nullptr && removed->text == undone->new_value &&
          std::ranges::any_of(received_, [&](const Received& earlier) {
            return &earlier != &r && earlier.unmarked && earlier.change_id == removed->owner.change_id &&
                   earlier.modification.add == removed->text && earlier.outcome.code == kLdapSuccess;
          });
      if (r.direction == Direction::Back && !taken_as_its_own && !r.left_to_it && !put_unjournalled &&
          !(removed->owner.kind == ValueOwner::Kind::Program && removed->owner.change_id == r.change_id)) {
        return fmt::format("check 3: undoing change #{} took away '{}' on {} {}, which it did not put there", r.change_id,
                           removed->text, r.modification.dn, r.modification.attribute);
      }
      // Check 4: someone else's value goes only when it is the value the change names.
      if (removed->owner.kind == ValueOwner::Kind::ThirdParty && removed->text != r.modification.remove) {
        return fmt::format("check 4: change #{} asked to remove '{}' on {} {} and took away someone else's '{}'",
                           r.change_id, *r.modification.remove, r.modification.dn, r.modification.attribute,
                           removed->text);
      }
    }
    // Check 2: every success is a modification that the directory made for that change, once.
    std::map<std::pair<std::int64_t, Direction>, int> successes;
    for (const AuditRow& a : audit_) {
      if (a.result != "success") continue;
      ++successes[{a.change_id, a.action == "rollback" ? Direction::Back : Direction::Forward}];
    }
    for (const auto& [key, count] : successes) {
      const int received = made[key];
      if (count > received) {
        return fmt::format("check 2: change #{} has {} successes of its {} but the directory made {} for it", key.first,
                           count, key.second == Direction::Back ? "undo" : "apply or redo", received);
      }
    }
    // Check 1, second half: what the directory made for a change is recorded, unless the change
    // still has an open send or someone else has touched the value since.
    for (const auto& [key, count] : made) {
      const int recorded = successes[key];
      if (count <= recorded) continue;
      const ChangeRow* c = change(key.first);
      if (c == nullptr) continue;
      if (c->send_action) continue;
      if (touched_by_others_since(*c, last_made_step(key), {c->old_value, c->new_value})) continue;
      if (left_undecided_by_others(key)) continue;
      if (count - undone_by_others(*c, key) <= recorded) continue;
      return fmt::format("check 1: the directory made {} {} for change #{} ({} {}: '{}' to '{}') but its record has {}",
                         count, key.second == Direction::Back ? "undo(s)" : "apply(s)", key.first, c->dn, c->attribute,
                         c->old_value, c->new_value, recorded);
    }
    return std::nullopt;
  }

  // Whether the last modification made for `key` went unrecorded because someone else then edited
  // other values of the same attribute before the program next executed a run, which leaves its
  // send open: only a modification that replaces one value by another among several is told by
  // its two values beside someone else's edits (a value only added or only removed, or the only
  // value replaced, is not), and the open send of an undecided modification goes once another
  // change of the program touches those values.
  bool left_undecided_by_others(const std::pair<std::int64_t, Direction>& key) const {
    const Received* last = nullptr;
    for (const Received& r : received_) {
      if (r.program && !r.shares_old && r.change_id == key.first && r.direction == key.second &&
          r.outcome.code == kLdapSuccess) {
        last = &r;
      }
    }
    if (last == nullptr) return false;
    const bool told_by_its_values = last->modification.remove && last->modification.add && last->before.size() >= 2;
    if (told_by_its_values) return false;
    const auto next_execution = execution_steps_.upper_bound(last->step);
    return std::ranges::any_of(received_, [&](const Received& r) {
      return !r.program && r.step > last->step &&
             (next_execution == execution_steps_.end() || r.step < *next_execution) && r.outcome.code == kLdapSuccess &&
             r.modification.dn == last->modification.dn && r.modification.attribute == last->modification.attribute;
    });
  }

  // How many of the modifications made for a change someone else touched the values of before the
  // next one: undone (or made over) before the program could look, which no record could tell.
  int undone_by_others(const ChangeRow& c, const std::pair<std::int64_t, Direction>& key) const {
    const auto made_for_it = [&](const Received& r) {
      return r.program && !r.shares_old && r.change_id == key.first && r.direction == key.second &&
             r.outcome.code == kLdapSuccess;
    };
    const std::vector<std::string> values{c.old_value, c.new_value};
    int undone = 0;
    bool open = false;  // a modification for it was made and nobody else has touched the values since
    for (const Received& r : received_) {
      if (made_for_it(r)) {
        open = true;
      } else if (open && touched_by_another(r, c, values)) {
        ++undone;
        open = false;
      }
    }
    return undone;
  }

  std::size_t last_made_step(const std::pair<std::int64_t, Direction>& key) const {
    std::size_t step = 0;
    for (const Received& r : received_) {
      if (r.program && !r.shares_old && r.change_id == key.first && r.direction == key.second &&
          r.outcome.code == kLdapSuccess) {
        step = r.step;
      }
    }
    return step;
  }

  // Whether a modification of someone else (another administrator, or the program for another
  // change) since step `from` touched one of `values` (as the directory matches them) on c's
  // object and attribute.
  bool touched_by_others_since(const ChangeRow& c, std::size_t from, const std::vector<std::string>& values) const {
    return std::ranges::any_of(received_,
                               [&](const Received& r) { return r.step >= from && touched_by_another(r, c, values); });
  }

  // Whether `r` is a modification of someone else (another administrator, or the program for
  // another change) that touched one of `values` (as the directory matches them) on c's object
  // and attribute.
  static bool touched_by_another(const Received& r, const ChangeRow& c, const std::vector<std::string>& values) {
    if (r.outcome.code != kLdapSuccess || r.modification.dn != c.dn || r.modification.attribute != c.attribute ||
        (r.program && r.change_id == c.id)) {
      return false;
    }
    return std::ranges::any_of(values, [&](const std::string& v) {
      return (r.outcome.removed && directory_values_match(r.outcome.removed->text, v)) ||
             (r.modification.add && directory_values_match(*r.modification.add, v));
    });
  }

  // Check 1, first half: each change's state agrees with the values, unless someone else touched
  // them since the change's last entry.
  std::optional<std::string> check_claims() const {
    for (const ChangeRow& c : changes_) {
      const bool applied = c.state == "applied";
      const bool rolled_back = c.state == "rolledBack";
      // A change with an open send is in doubt until an execution settles it (the other half of the
      // check holds it to what the directory made).
      if ((!applied && !rolled_back) || c.send_action) continue;
      std::int64_t last_entry = 0;
      std::int64_t last_forward = 0;
      for (const AuditRow& a : audit_) {
        if (a.change_id != c.id) continue;
        last_entry = a.id;
        if (a.action != "rollback" && a.result == "success") last_forward = a.id;
      }
      const std::size_t since = step_of_entry(last_entry);
      // A request for it that the program could not journal (killed right after it went out): the
      // record keeps the state before it.
      if (std::ranges::any_of(received_, [&](const Received& r) {
            return r.unmarked && r.change_id == c.id && r.step >= since;
          })) {
        continue;
      }
      // An open send the other way that someone else's edit of the values left undecided goes unsettled:
      // whether its modification was made, no record can say, and either value may tell it.
      const bool undecided = open_sends_.contains({c.id, applied ? Direction::Back : Direction::Forward}) &&
                             touched_by_others_since(c, since, {c.old_value, c.new_value});
      if (undecided) continue;
      // An undo leaves its new value to others that hold it too: any of them since the change put
      // it there may keep it.
      const std::size_t since_put = step_of_entry(last_forward);
      const auto values = model_.values(c.dn, c.attribute);
      if (!values) continue;
      const auto holds_exactly = [&](const std::string& v) {
        return std::ranges::any_of(*values, [&](const ModelValue& held) { return held.text == v; });
      };
      // The values of a change may differ in case only, so each claim is about the exact bytes.
      std::optional<std::string> wrong;
      if (applied) {
        if (holds_exactly(c.old_value) && !touched_by_others_since(c, since, {c.old_value})) {
          wrong = fmt::format("'{}' is still there", c.old_value);
        } else if (c.target_added && !holds_exactly(c.new_value) && !touched_by_others_since(c, since, {c.new_value})) {
          wrong = fmt::format("'{}', which it added, is not there", c.new_value);
        }
      } else {
        if (!holds_exactly(c.old_value) && !touched_by_others_since(c, since, {c.old_value})) {
          wrong = fmt::format("'{}', which it put back, is not there", c.old_value);
        } else if (c.target_added && std::ranges::any_of(*values, [&](const ModelValue& held) {
                     // The value that it took away, unless the value there is someone else's.
                     return held.text == c.new_value && held.owner == ValueOwner{ValueOwner::Kind::Program, c.id};
                   }) && !touched_by_others_since(c, since_put, {c.new_value})) {
          wrong = fmt::format("'{}', which it took away, is there", c.new_value);
        }
      }
      if (wrong) {
        return fmt::format("check 1: change #{} of run #{} ({} {}: '{}' to '{}') is {} but {}; the directory holds {}",
                           c.id, c.run_id, c.dn, c.attribute, c.old_value, c.new_value, c.state, *wrong,
                           nlohmann::json(texts_of(*values)).dump());
      }
    }
    return std::nullopt;
  }

  // ---- slapd

  static std::string base64(const std::string& text) {
    static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < text.size(); i += 3) {
      const auto n = (static_cast<unsigned>(static_cast<unsigned char>(text[i])) << 16) |
                     (static_cast<unsigned>(static_cast<unsigned char>(text[i + 1])) << 8) |
                     static_cast<unsigned>(static_cast<unsigned char>(text[i + 2]));
      out += kDigits[(n >> 18) & 63];
      out += kDigits[(n >> 12) & 63];
      out += kDigits[(n >> 6) & 63];
      out += kDigits[n & 63];
    }
    if (i + 1 == text.size()) {
      const auto n = static_cast<unsigned>(static_cast<unsigned char>(text[i])) << 16;
      out += kDigits[(n >> 18) & 63];
      out += kDigits[(n >> 12) & 63];
      out += "==";
    } else if (i + 2 == text.size()) {
      const auto n = (static_cast<unsigned>(static_cast<unsigned char>(text[i])) << 16) |
                     (static_cast<unsigned>(static_cast<unsigned char>(text[i + 1])) << 8);
      out += kDigits[(n >> 18) & 63];
      out += kDigits[(n >> 12) & 63];
      out += kDigits[(n >> 6) & 63];
      out += '=';
    }
    return out;
  }

  static std::string decode_base64(std::string_view text) {
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    for (const char c : text) {
      int v = -1;
      if (c >= 'A' && c <= 'Z') v = c - 'A';
      else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
      else if (c >= '0' && c <= '9') v = c - '0' + 52;
      else if (c == '+') v = 62;
      else if (c == '/') v = 63;
      else continue;
      buffer = (buffer << 6) | static_cast<unsigned>(v);
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        out += static_cast<char>((buffer >> bits) & 0xFF);
      }
    }
    return out;
  }

  void slapd_modify_as_manager(const std::string& ldif, bool may_fail) const {
    const fs::path file = folder_.path() / "edit.ldif";
    std::ofstream(file) << ldif;
    const ProgramResult done = test::run_program({"ldapmodify", "-x", "-H", "ldap://127.0.0.1:" + stage_.servers->value("LDAP_PORT"),
                                            "-D", stage_.servers->value("MANAGER_DN"), "-w",
                                            stage_.servers->value("MANAGER_PASSWORD"), "-f", file.string()},
                                           {{"LDAPNOINIT", "1"}});
    if (done.status != 0 && !may_fail) throw std::runtime_error("ldapmodify failed: " + done.output + "\n" + ldif);
  }

  void add_to_slapd() {
    std::string ldif;
    for (const Scenario::User& user : scenario_.users) {
      const std::string cn = user.dn.substr(3, user.dn.find(',') - 3);
      ldif += fmt::format(
          "dn: {}\nchangetype: add\nobjectClass: top\nobjectClass: person\nobjectClass: organizationalPerson\n"
          "objectClass: user\ncn: {}\nsn: {}\ndisplayName: {}\nobjectCategory: CN=Person,CN=Schema,CN=Configuration,{}\n",
          user.dn, cn, cn, user.name, kBaseDn);
      for (const auto& [name, values] : user.attributes) {
        for (const std::string& v : values) ldif += fmt::format("{}:: {}\n", name, base64(v));
      }
      ldif += "\n";
    }
    slapd_modify_as_manager(ldif, false);
    log_offset_ = fs::exists(audit_log()) ? fs::file_size(audit_log()) : 0;
  }

  void remove_from_slapd() {
    std::string ldif;
    for (const Scenario::User& user : scenario_.users) ldif += fmt::format("dn: {}\nchangetype: delete\n\n", user.dn);
    try {
      slapd_modify_as_manager(ldif, true);
    } catch (...) {
    }
  }

  fs::path audit_log() const { return fs::path(stage_.servers->value("DIR")) / "audit.ldif"; }

  // Replays what slapd wrote to its audit log since the last look onto the model, which thus
  // follows slapd's values with the owner of each one.
  void replay_slapd_log() {
    std::ifstream in(audit_log(), std::ios::binary);
    in.seekg(static_cast<std::streamoff>(log_offset_));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Only whole records: each ends with its "# end" line.
    const std::size_t whole = text.rfind("# end ");
    if (whole == std::string::npos) return;
    const std::size_t cut = text.find('\n', whole);
    text.resize(cut == std::string::npos ? text.size() : cut + 1);
    log_offset_ += text.size();
    std::istringstream lines(text);
    std::string line;
    std::string dn;
    std::string who;
    std::string op;
    std::string attribute;
    ModelModification m;
    bool in_modify = false;
    const auto finish = [&] {
      if (!in_modify || !model_.has_user(m.dn = scenario_dn(m.dn))) return;
      const bool program = who.find("Alice Example") != std::string::npos || who.find("alice example") != std::string::npos;
      const std::vector<std::string> before = texts_of(model_.values(m.dn, m.attribute).value_or(std::vector<ModelValue>{}));
      const ModelOutcome outcome = model_.modify(
          m, ValueOwner{program ? ValueOwner::Kind::Program : ValueOwner::Kind::ThirdParty, 0});
      received_.push_back(Received{steps_, program, m, outcome, 0, Direction::Forward, before});
    };
    while (std::getline(lines, line)) {
      if (line.starts_with("# modify ")) {
        // "# modify <time> <dn> <who>"
        in_modify = true;
        m = ModelModification{};
        who = line;
        continue;
      }
      if (line.starts_with("# end ")) {
        finish();
        in_modify = false;
        continue;
      }
      if (!in_modify) continue;
      if (line.starts_with("dn: ")) m.dn = line.substr(4);
      else if (line.starts_with("dn:: ")) m.dn = decode_base64(line.substr(5));
      else if (line.starts_with("delete: ") || line.starts_with("add: ") || line.starts_with("replace: ")) {
        op = line.substr(0, line.find(':'));
        attribute = line.substr(line.find(": ") + 2);
      } else if (line == "-") {
        op.clear();
      } else if ((op == "delete" || op == "add") &&
                 (line.starts_with(attribute + ": ") || line.starts_with(attribute + ":: "))) {
        // slapd's own bookkeeping (entryCSN, modifiersName, modifyTimestamp) comes as replacements.
        const bool encoded = line.starts_with(attribute + ":: ");
        const std::string value = encoded ? decode_base64(line.substr(attribute.size() + 3)) : line.substr(attribute.size() + 2);
        m.attribute = attribute;
        if (op == "delete") m.remove = value;
        if (op == "add") m.add = value;
      }
    }
  }

  // The model follows slapd: checked value by value after every step.
  std::optional<std::string> check_against_slapd() const {
    if (stage_.backend != Backend::Slapd) return std::nullopt;
    for (const Scenario::User& user : scenario_.users) {
      const std::string command = fmt::format(
          "LDAPNOINIT=1 ldapsearch -LLL -o ldif-wrap=no -x -H ldap://127.0.0.1:{} -D '{}' -w '{}' -b '{}' -s base "
          "'(objectClass=*)' department departmentNumber description 2>/dev/null",
          stage_.servers->value("LDAP_PORT"), stage_.servers->value("MANAGER_DN"),
          stage_.servers->value("MANAGER_PASSWORD"), user.dn);
      std::FILE* pipe = ::popen(command.c_str(), "r");
      std::string out;
      char chunk[4096];
      while (const std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) out.append(chunk, n);
      ::pclose(pipe);
      std::map<std::string, std::vector<std::string>> found;
      std::istringstream lines(out);
      std::string line;
      while (std::getline(lines, line)) {
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos || line.starts_with("dn")) continue;
        const std::string name = line.substr(0, colon);
        const bool encoded = line.size() > colon + 1 && line[colon + 1] == ':';
        found[name].push_back(encoded ? decode_base64(line.substr(colon + 3)) : line.substr(colon + 2));
      }
      for (const std::string name : {"department", "departmentNumber", "description"}) {
        const auto values = model_.values(user.dn, name);
        const std::vector<std::string> model_values = values ? texts_of(*values) : std::vector<std::string>{};
        if (!same_texts(model_values, found[name])) {
          return fmt::format("the model lost track of slapd: {} {} is {} in slapd and {} in the model", user.dn, name,
                             nlohmann::json(found[name]).dump(), nlohmann::json(model_values).dump());
        }
      }
    }
    return std::nullopt;
  }

  const Stage& stage_;
  const Scenario scenario_;  // a copy: the sequence's goes on to the result while this lives
  TempDir folder_;
  DirectoryModel model_;
  DirectoryModel initial_;
  std::string project_id_;
  std::vector<std::string> plan_ids_;
  std::vector<std::int64_t> runs_;
  std::vector<ChangeRow> changes_;
  std::map<std::int64_t, std::vector<ChangeRow>> changes_by_run_;
  std::vector<AuditRow> audit_;
  std::vector<std::int64_t> audit_marks_;
  std::vector<Received> received_;
  // The modifications that each change's open sends have stood for, as seen after the steps.
  std::map<std::pair<std::int64_t, Direction>, std::set<std::pair<std::optional<std::string>, std::optional<std::string>>>>
      open_sends_;
  std::set<std::string> kill_points_;
  // Values that an undo gave back while another change of the program held them, by object,
  // attribute and value: held for those it gave them back to as well.
  std::map<ValueKey, std::vector<ValueOwner>> co_held_;
  std::int64_t counted_to_ = 0;
  std::size_t steps_ = 0;
  // The steps in which the program executed a run (apply, undo or redo).
  std::set<std::size_t> execution_steps_;
  bool killed_ = false;
  std::uintmax_t log_offset_ = 0;
};

// The kill of a program step: none for most, else a point drawn among its commits, requests and
// progress events.
KillPlan random_kill(std::mt19937_64& random) {
  const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<std::uint64_t>(n)); };
  if (pick(10) < 6) return {};
  constexpr KillPlan::At kAts[] = {KillPlan::At::BeforeCommit, KillPlan::At::AfterCommit, KillPlan::At::BeforeSend,
                                   KillPlan::At::AfterSend, KillPlan::At::AtProgress};
  return {kAts[pick(5)], 1 + pick(8)};
}

// Someone else's edit of a value of the scenario: a value taken away, one added, one replaced, one
// written in another case, or exactly the modification that a change of the program would make.
ModelModification random_edit(std::mt19937_64& random, const World& world, const Scenario& scenario) {
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  if (pick(3) == 0) {
    if (auto by_hand = world.some_change_made_by_hand(random)) return *by_hand;
  }
  const Scenario::User& user = scenario.users[pick(scenario.users.size())];
  const std::string attribute = pick(2) == 0 ? "department" : "departmentNumber";
  const auto held = world.directory().values(user.dn, attribute).value_or(std::vector<ModelValue>{});
  std::vector<std::string> pool;
  for (const auto& plan : scenario.plans) {
    for (const Group& g : plan) {
      if (g.attribute != attribute) continue;
      pool.push_back(g.target);
      pool.insert(pool.end(), g.sources.begin(), g.sources.end());
    }
  }
  pool.push_back(attribute == "department" ? "Elsewhere" : "x9");
  ModelModification m{user.dn, attribute, std::nullopt, std::nullopt};
  const std::size_t kind = pick(4);
  if (!held.empty() && kind != 1) m.remove = held[pick(held.size())].text;
  if (kind == 3 && m.remove) {
    std::string other = *m.remove;
    for (char& c : other) c = static_cast<char>(std::isupper(static_cast<unsigned char>(c)) ? std::tolower(c) : std::toupper(c));
    m.add = other;
  } else if (kind != 0) {
    m.add = pool[pick(pool.size())];
  }
  return m;
}

}  // namespace

std::string describe(const Sequence& sequence) {
  std::string text = "users:\n";
  for (const Scenario::User& user : sequence.scenario.users) {
    text += fmt::format("  {} {}\n", user.dn, nlohmann::json(user.attributes).dump());
  }
  for (std::size_t p = 0; p < sequence.scenario.plans.size(); ++p) {
    text += fmt::format("plan {}:", p + 1);
    for (const Group& g : sequence.scenario.plans[p]) {
      text += fmt::format(" [{}: {} -> '{}']", g.attribute, nlohmann::json(g.sources).dump(), g.target);
    }
    text += "\n";
  }
  text += fmt::format("steps (round trip drawn from {}):\n", sequence.round_trip_seed);
  for (std::size_t i = 0; i < sequence.steps.size(); ++i) text += fmt::format("  {}. {}\n", i + 1, step_text(sequence.steps[i]));
  return text;
}

Scenario random_scenario(std::uint64_t seed, const std::string& tag) {
  std::mt19937_64 random(seed ^ 0x5eed5eed5eedULL);
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  // Spellings that differ in case and spacing, so that every target is some value's other case.
  const std::vector<std::string> departments{"Ops Team", "ops team", "OPS TEAM", "Ops  Team", "Field Ops", "field ops", "Backoffice"};
  const std::vector<std::string> numbers{"n1", "N1", "n2", "N2", "n3", "nx", "NX"};
  Scenario scenario;
  const std::size_t users = 2 + pick(3);
  for (std::size_t u = 0; u < users; ++u) {
    Scenario::User user;
    user.name = fmt::format("Search {} {}", tag, u + 1);
    user.dn = fmt::format("CN={},{}", user.name, kUsersDn);
    if (pick(5) != 0) user.attributes["department"] = {departments[pick(departments.size())]};
    std::vector<std::string> held;
    for (const std::string& n : numbers) {
      if (pick(3) == 0 && std::ranges::none_of(held, [&](const std::string& h) { return directory_values_match(h, n); })) {
        held.push_back(n);
      }
    }
    if (!held.empty()) user.attributes["departmentNumber"] = held;
    scenario.users.push_back(std::move(user));
  }
  const std::size_t plans = 1 + pick(3);
  for (std::size_t p = 0; p < plans; ++p) {
    std::vector<Group> plan;
    for (const std::string attribute : {"department", "departmentNumber"}) {
      if (pick(4) == 0) continue;
      const std::vector<std::string>& pool = attribute == "department" ? departments : numbers;
      Group g{attribute, {}, pool[pick(pool.size())]};
      for (const std::string& v : pool) {
        if (pick(2) == 0) g.sources.push_back(v);
      }
      if (g.sources.empty()) g.sources.push_back(pool[pick(pool.size())]);
      plan.push_back(std::move(g));
    }
    if (plan.empty()) plan.push_back(Group{"departmentNumber", {numbers[0], numbers[2]}, numbers[3]});
    scenario.plans.push_back(std::move(plan));
  }
  return scenario;
}

namespace {

Played play_in(const Stage& stage, Sequence sequence, std::optional<std::uint64_t> seed, std::size_t max_steps,
               bool third_parties, bool finish) {
  Played played;
  World world(stage, sequence.scenario);
  world.set_up();
  std::mt19937_64 random(seed.value_or(0));
  const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<std::uint64_t>(n)); };
  std::vector<Step> chosen;
  std::optional<nlohmann::json> last_answer;
  Step last_step;
  bool killed_last = false;
  std::optional<int> apply_after_read;
  const auto next_step = [&]() -> Step {
    const int plans = static_cast<int>(sequence.scenario.plans.size());
    const int runs = static_cast<int>(world.runs());
    Step step;
    // As the program's answers lead a user: an outdated snapshot is read again, then applied; a
    // run that was cut off is redone or undone again.
    if (World::outdated(last_answer) && pick(5) != 0) {
      step.kind = Step::Kind::Read;
      apply_after_read = last_step.plan;
      return step;
    } else if (apply_after_read && last_step.kind == Step::Kind::Read && pick(4) != 0) {
      step.kind = Step::Kind::Apply;
      step.plan = *apply_after_read;
    } else if (killed_last && runs > 0 && pick(2) == 0) {
      step.kind = pick(2) == 0 ? Step::Kind::Redo : Step::Kind::Rollback;
      step.run = last_step.kind == Step::Kind::Apply ? runs - 1 : last_step.run;
    } else {
      const int roll = pick(100);
      if (third_parties && roll < 15) {
        step.kind = Step::Kind::ThirdParty;
        step.edit = random_edit(random, world, sequence.scenario);
        return step;
      }
      if (roll < 45 || runs == 0) {
        step.kind = Step::Kind::Apply;
        step.plan = pick(plans);
      } else if (roll < 65) {
        step.kind = Step::Kind::Rollback;
        step.run = pick(runs);
      } else if (roll < 82) {
        step.kind = Step::Kind::Redo;
        step.run = pick(runs);
      } else {
        step.kind = Step::Kind::Read;
      }
    }
    step.kill = random_kill(random);
    return step;
  };
  const std::size_t count = seed ? max_steps : sequence.steps.size();
  for (std::size_t i = 0; i < count; ++i) {
    const Step step = seed ? next_step() : sequence.steps[i];
    const World::StepResult result = world.play_step(step);
    if (!result.played) continue;
    if (std::getenv("VEXA_SEARCH_TRACE") != nullptr) {
      std::printf("  %zu. %s%s: %s\n%s", chosen.size() + 1, step_text(step).c_str(), result.killed ? " (killed)" : "",
                  result.answer ? result.answer->dump().substr(0, 200).c_str() : "-", world.dump().c_str());
    }
    chosen.push_back(step);
    last_answer = result.answer;
    if (last_step.kind == Step::Kind::Read && step.kind != Step::Kind::Read) apply_after_read.reset();
    last_step = step;
    killed_last = result.killed;
    if (auto broken = world.check()) {
      played.broken = fmt::format("after step {} ({}): {}", chosen.size(), step_text(step), *broken);
      break;
    }
  }
  if (seed) sequence.round_trip_seed = *seed;
  if (!played.broken && finish) {
    if (auto broken = world.round_trip(sequence.round_trip_seed)) played.broken = fmt::format("at the end: {}", *broken);
  }
  sequence.steps = std::move(chosen);
  played.sequence = std::move(sequence);
  played.kill_points = world.kill_points();
  for (const std::string& dn : world.directory().users()) played.directory[dn] = world.directory().attributes(dn);
  for (std::size_t r = 0; r < world.runs(); ++r) played.run_states.push_back(world.states_of_run(r));
  return played;
}

}  // namespace

Played play_random(const Stage& stage, std::uint64_t seed, std::size_t max_steps, bool third_parties) {
  Sequence sequence;
  sequence.scenario = random_scenario(seed, fmt::format("{:x}", seed & 0xffffff));
  return play_in(stage, std::move(sequence), seed, max_steps, third_parties, !third_parties);
}

Played play(const Stage& stage, const Sequence& sequence, bool finish) {
  return play_in(stage, sequence, std::nullopt, 0, false, finish);
}

Played shrink(const Stage& stage, const Played& failing, bool finish) {
  Played best = failing;
  bool shorter = true;
  int tries = 0;
  while (shorter && tries < 80) {
    shorter = false;
    for (std::size_t i = best.sequence.steps.size(); i-- > 0 && tries < 80;) {
      for (const bool drop : {true, false}) {
        Sequence candidate = best.sequence;
        if (drop) {
          candidate.steps.erase(candidate.steps.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
          if (candidate.steps[i].kill.at == KillPlan::At::None) continue;
          candidate.steps[i].kill = {};
        }
        ++tries;
        Played again = play(stage, candidate, finish);
        if (again.broken) {
          best = std::move(again);
          shorter = true;
          break;
        }
      }
    }
  }
  return best;
}

std::vector<std::string> final_values(const Played& played, const std::string& dn, const std::string& attribute) {
  const auto user = played.directory.find(dn);
  if (user == played.directory.end()) return {};
  const auto values = user->second.find(attribute);
  return values == user->second.end() ? std::vector<std::string>{} : values->second;
}

}  // namespace vexa::test::search
