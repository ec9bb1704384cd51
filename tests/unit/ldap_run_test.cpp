// The whole workflow through vexa-orrin-driver against the real test slapd: sign-in, read,
// preview, apply, rollback and redo; a change by someone else between preview and apply; slapd
// gone in the middle of a run; the driver killed in the middle of a run, at random points, again
// and again.

#include <signal.h>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "core/ad/ldap/ldap_directory.hpp"
#include "core/storage/sqlite.hpp"
#include "shell/assets/base64.hpp"
#include "support/directory_servers.hpp"
#include "support/driver_process.hpp"
#include "support/temp_dir.hpp"

namespace vexa {
namespace {

using nlohmann::json;
using test::DirectoryServers;
using test::DriverProcess;

constexpr const char* kServerName = "dc1.corp.example.test";

std::string lower_ascii(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The modification requests that slapd has logged past `from`, by their DN in lower case, oldest
// first (slapd logs "conn=N op=M MOD dn=\"...\"" when one arrives, whatever its answer).
std::vector<std::string> logged_modifications(const DirectoryServers& servers, std::uintmax_t from) {
  std::ifstream log(servers.value("DIR") + "/slapd.log");
  log.seekg(static_cast<std::streamoff>(from));
  std::vector<std::string> dns;
  for (std::string line; std::getline(log, line);) {
    const std::size_t at = line.find(" MOD dn=\"");
    if (at == std::string::npos) continue;
    const std::size_t start = at + 9;
    dns.push_back(lower_ascii(line.substr(start, line.find('"', start) - start)));
  }
  return dns;
}

// One data folder and one slapd; drivers come and go.
class SlapdRun {
 public:
  explicit SlapdRun(DirectoryServers::Options options) : servers_(options) { start_driver(); }
  explicit SlapdRun(unsigned generated_users) : SlapdRun(DirectoryServers::Options{.generated_users = generated_users}) {}

  DirectoryServers& servers() { return servers_; }
  DriverProcess& driver() { return *driver_; }
  std::filesystem::path database() const { return home_.path() / "app.vexa.orrin" / "vexa-orrin.db"; }

  // How many sends the drivers' journal holds, open ones or all; read beside a running driver.
  std::int64_t sends(bool open_only) const {
    auto db = core::storage::Database::open(database());
    if (!db) return -1;
    auto stmt = db->prepare(open_only ? "SELECT COUNT(*) FROM sends WHERE open = 1" : "SELECT COUNT(*) FROM sends");
    if (!stmt || !stmt->step().value_or(false)) return -1;
    return stmt->integer(0).value_or(-1);
  }

  // A driver on the same data folder; the old one, if any, is killed (SIGKILL). With a launcher
  // (strace, for its fault injection) the driver runs under it, without LeakSanitizer, which
  // cannot work under ptrace.
  void start_driver(const std::vector<std::string>& launcher = {}) {
    driver_.reset();
    std::map<std::string, std::string> env = servers_.client_environment();
    const char* asan = std::getenv("ASAN_OPTIONS");
    env["ASAN_OPTIONS"] = std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0" +
                          (launcher.empty() ? "" : ":detect_leaks=0");
    driver_ = std::make_unique<DriverProcess>(
        home_.path(), env, std::vector<std::string>{"--extra-ca", servers_.ca_file().string()}, launcher);
  }
  void kill_driver() { driver_.reset(); }

  json value(const std::string& cmd, const json& args = json::object()) {
    const json answer = driver_->call(cmd, args);
    EXPECT_TRUE(answer.value("ok", false)) << cmd << ": " << answer;
    return answer.value("value", json());
  }

  // connect_directory by the controller's DNS name: with a password over StartTLS, or with
  // Kerberos (the fixture's ticket for the same account), sealed, whose identity reads differently.
  json connect() { return connect_by("startTls", "explicitCredentials"); }
  json connect_kerberos() { return connect_by("kerberosSealed", "integratedWindows"); }
  json connect_by(const std::string& transport, const std::string& auth_method) {
    return value("connect_directory", {{"request",
                                        {{"server", kServerName},
                                         {"port", transport == "ldaps" ? servers_.ldaps_port() : servers_.ldap_port()},
                                         {"transport", transport},
                                         {"authMethod", auth_method},
                                         {"domain", ""},
                                         {"username", servers_.value("USER_DN")},
                                         {"password", servers_.value("USER_PASSWORD")}}}});
  }

  // A project of its own, read once.
  void create_project_and_read() {
    project_ = value("create_project", {{"name", "Corp"},
                                        {"connection", {{"server", kServerName}, {"domain", ""},
                                                        {"username", servers_.value("USER_DN")}}}})["id"];
    value("read_directory", {{"projectId", project_}});
  }

  // A plan of the project with one group on department; returns its id.
  std::string department_plan(const std::string& name, const std::vector<std::string>& sources,
                              const std::string& target) {
    const std::string plan = value("create_plan", {{"projectId", project_}, {"name", name}})["id"];
    value("create_group", {{"planId", plan},
                           {"draft", {{"attribute", "department"}, {"sourceValues", sources}, {"targetValue", target}}}});
    return plan;
  }

  json apply_request(const std::string& plan, const json& preview) const {
    return {{"planId", plan}, {"fingerprint", preview["fingerprint"]}, {"confirmation", "APPLY"}};
  }

  // A project and a plan with the group "sales" -> "Sales", read once.
  void prepare() {
    project_ = value("create_project", {{"name", "Corp"},
                                        {"connection", {{"server", kServerName}, {"domain", ""},
                                                        {"username", servers_.value("USER_DN")}}}})["id"];
    plan_ = value("create_plan", {{"projectId", project_}, {"name", "Departments"}})["id"];
    value("read_directory", {{"projectId", project_}});
    value("create_group", {{"planId", plan_},
                           {"draft", {{"attribute", "department"}, {"sourceValues", {"sales"}}, {"targetValue", "Sales"}}}});
  }

  json preview() { return value("preview_plan", {{"planId", plan_}}); }

  // Signed in and prepared: the preview of the plan.
  json signed_in_plan() {
    connect();
    prepare();
    return preview();
  }

  json apply_request(const json& preview) const { return apply_request(plan_, preview); }

  // Sends apply_plan and reads until `done` changes have been reported; then `interrupt` runs.
  // Returns the request's id.
  template <class Interrupt>
  long apply_until(const json& preview, std::size_t done, Interrupt interrupt) {
    return send_until("apply_plan", apply_request(preview), done, interrupt);
  }

  // Sends `cmd` and reads until `done` changes have been reported; then `interrupt` runs. A
  // command that ends sooner is a failure of the test. Returns the request's id.
  template <class Interrupt>
  long send_until(const std::string& cmd, const json& args, std::size_t done, Interrupt interrupt) {
    const long id = 9000;
    driver_->send_line(json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump());
    while (true) {
      const auto line = driver_->read_line();
      if (!line) {
        ADD_FAILURE() << "the driver ended before " << done << " changes were reported";
        return id;
      }
      const json message = json::parse(*line);
      if (message.contains("id")) {
        ADD_FAILURE() << "the run ended before it could be interrupted: " << message;
        return id;
      }
      if (message.value("event", "") == "run-progress" && message["payload"]["done"].get<std::size_t>() >= done) {
        interrupt();
        return id;
      }
    }
  }

  // The connection status once it says that the connection was lost; a failure of the test when it
  // does not within 30 seconds. It asks only for the status: no command fails first.
  json lost_status() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (true) {
      const json status = value("connection_status");
      if (status.contains("lost") || std::chrono::steady_clock::now() > deadline) {
        EXPECT_TRUE(status.contains("lost")) << "the connection is still shown live 30 s on: " << status;
        return status;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // The answer with this id, reading past events.
  json answer(long id) {
    while (true) {
      const auto line = driver_->read_line();
      if (!line) return json();
      const json message = json::parse(*line);
      if (message.value("id", -1L) == id) return message;
    }
  }

  // The run is finished, every change is applied, and none was applied twice: each change has
  // exactly one successful apply or redo in the audit log, also the one that was in flight when
  // the run was cut off.
  void expect_finished_without_double_writes(const json& run_id, std::size_t changes) {
    const json details = value("run_details", {{"runId", run_id}});
    EXPECT_FALSE(details["summary"]["finishedAt"].is_null()) << details["summary"];
    const json audit = value("audit_log", {{"projectId", project_}, {"runId", run_id}, {"limit", 100000}});
    std::map<std::int64_t, int> successes;
    for (const json& entry : audit) {
      if (entry["result"] == "success") ++successes[entry["changeId"].get<std::int64_t>()];
    }
    for (const auto& [change, count] : successes) EXPECT_EQ(count, 1) << "change " << change;
    for (const json& change : details["changes"]) EXPECT_EQ(change["state"], "applied") << change;
    EXPECT_EQ(successes.size(), changes);
    EXPECT_EQ(details["changes"].size(), changes);
  }

  // How many changes of the run the record and the directory disagree on: an applied change must
  // hold its new value and not its old one, a pending or rolled-back change its old value and not
  // its new one, and the change's successful audit entries must alternate between apply or redo
  // and rollback, beginning with apply or redo and ending with what its state says. Each
  // disagreement is reported.
  std::size_t mismatches(const json& run_id, core::ad::ldap::LdapDirectory& directory,
                         const std::set<std::string>& unnoted = {}) {
    const json details = value("run_details", {{"runId", run_id}});
    const json audit = value("audit_log", {{"projectId", project_}, {"runId", run_id}, {"limit", 100000}});
    std::map<std::int64_t, std::vector<std::string>> made;  // oldest first
    for (auto entry = audit.rbegin(); entry != audit.rend(); ++entry) {
      if ((*entry)["result"] == "success") made[(*entry)["changeId"]].push_back((*entry)["action"]);
    }
    std::size_t wrong = 0;
    for (const json& change : details["changes"]) {
      if (unnoted.contains(lower_ascii(change["userDn"].get<std::string>()))) continue;
      const std::string state = change["state"];
      const std::string old_value = change["oldValue"], new_value = change["newValue"];
      const auto held = directory.read_values(change["userDn"].get<std::string>(), change["attribute"].get<std::string>());
      const std::vector<std::string> values = held.value_or(std::vector<std::string>{"(unreadable)"});
      const auto has = [&](const std::string& v) { return std::ranges::find(values, v) != values.end(); };
      bool right = state == "applied"                              ? has(new_value) && !has(old_value)
                   : state == "pending" || state == "rolledBack" ? has(old_value) && !has(new_value)
                                                                   : false;
      const std::vector<std::string>& trail = made[change["id"]];
      for (std::size_t i = 0; i < trail.size(); ++i) {
        right = right && (trail[i] == "rollback") == (i % 2 == 1);
      }
      right = right && (state == "applied" ? trail.size() % 2 == 1 : trail.size() % 2 == 0) &&
              (state != "pending" || trail.empty());
      if (!right) {
        ++wrong;
        ADD_FAILURE() << "record and directory disagree: " << change << " holds " << fmt::format("{}", fmt::join(values, "|"))
                      << ", made: " << fmt::format("{}", fmt::join(trail, ","));
      }
    }
    return wrong;
  }

  // A connection of this test's own, to look at the directory.
  std::unique_ptr<core::ad::ldap::LdapDirectory> look() {
    auto connected = core::ad::ldap::ldap_connect(
        "localhost", std::nullopt,
        core::ad::ldap::ExplicitCredentials{servers_.value("USER_DN"),
                                            core::model::SecretText(std::string(servers_.value("USER_PASSWORD")))},
        servers_.ldaps_port(), core::model::Transport::Ldaps, servers_.ca_file());
    if (!connected) throw std::runtime_error(connected.error().text());
    return std::move(*connected);
  }

  std::string user(int number) const { return fmt::format("CN=User {:05},{}", number, servers_.value("USERS_DN")); }

  std::string project_, plan_;

 private:
  DirectoryServers servers_;
  test::TempDir home_;
  std::unique_ptr<DriverProcess> driver_;
};

TEST(LdapRun, ConnectDirectorySignsInOverEachTransport) {
  SlapdRun run(0);
  struct Case {
    std::string transport, auth_method;
    std::uint16_t port;
    std::string authenticated_as, label;
  };
  const std::string alice = "dn:cn=Alice Example,cn=Users,dc=corp,dc=example,dc=test";
  const Case cases[] = {
      {"ldaps", "explicitCredentials", run.servers().ldaps_port(), alice, "LDAPS (TLS, certificate validated)"},
      {"startTls", "explicitCredentials", run.servers().ldap_port(), alice, "LDAP + StartTLS (certificate validated)"},
      {"kerberosSealed", "integratedWindows", run.servers().ldap_port(),
       "dn:cn=alice example,cn=users,dc=corp,dc=example,dc=test", "LDAP with Kerberos sealing"},
  };
  for (const Case& c : cases) {
    const json connection = run.value("connect_directory", {{"request",
                                                               {{"server", kServerName},
                                                                {"port", c.port},
                                                                {"transport", c.transport},
                                                                {"authMethod", c.auth_method},
                                                                {"domain", ""},
                                                                {"username", run.servers().value("USER_DN")},
                                                                {"password", run.servers().value("USER_PASSWORD")}}}});
    EXPECT_EQ(connection["authenticatedAs"], c.authenticated_as) << c.transport;
    EXPECT_EQ(connection["transport"], c.label);
    EXPECT_EQ(run.value("connection_status"), connection);
  }
  // Without the driver's extra CA the test server is not trusted.
  EXPECT_EQ(run.driver().finish(), 0);
  const test::TempDir other_home;
  DriverProcess plain(other_home.path(), run.servers().client_environment());
  const json refused = plain.call("connect_directory", {{"request",
                                                          {{"server", kServerName},
                                                           {"port", run.servers().ldaps_port()},
                                                           {"transport", "ldaps"},
                                                           {"authMethod", "integratedWindows"},
                                                           {"domain", ""},
                                                           {"username", ""}}}});
  EXPECT_EQ(refused["error"]["code"], "directory") << refused;
  EXPECT_TRUE(refused["error"]["message"].get<std::string>().ends_with(std::string(core::ad::ldap::kCertificateHint)))
      << refused;
}

TEST(LdapRun, TheWholeWorkflowAgainstSlapd) {
  SlapdRun run(30);
  const json connection = run.connect();
  EXPECT_EQ(connection["provider"], "activeDirectory");
  EXPECT_EQ(connection["domain"], "CORP.EXAMPLE.TEST");
  EXPECT_EQ(connection["server"], kServerName);
  EXPECT_EQ(connection["baseDn"], "DC=corp,DC=example,DC=test");
  EXPECT_EQ(connection["transport"], "LDAP + StartTLS (certificate validated)");
  run.prepare();
  const json planned = run.preview();
  // Bob and the generated users 1, 7, 13, 19 and 25 are in "sales".
  ASSERT_EQ(planned["summary"]["totalChanges"], 6) << planned;

  // Someone else changes one of them between preview and apply: that change is a conflict and
  // the other's value stays.
  run.servers().ldapmodify(fmt::format("dn: {}\nchangetype: modify\nreplace: department\ndepartment: Sales Ops\n", run.user(7)));
  const json applied = run.value("apply_plan", run.apply_request(planned));
  EXPECT_EQ(applied["status"], "partiallyApplied");
  EXPECT_EQ(applied["counts"]["applied"], 5);
  EXPECT_EQ(applied["counts"]["conflict"], 1);
  const auto directory = run.look();
  EXPECT_EQ(*directory->read_values(run.user(7), "department"), std::vector<std::string>{"Sales Ops"});
  EXPECT_EQ(*directory->read_values(run.user(13), "department"), std::vector<std::string>{"Sales"});

  const json rolled = run.value("rollback_run", {{"runId", applied["id"]}});
  EXPECT_EQ(rolled["counts"]["rolledBack"], 5);
  EXPECT_EQ(*directory->read_values(run.user(13), "department"), std::vector<std::string>{"sales"});
  const json redone = run.value("redo_run", {{"runId", applied["id"]}});
  EXPECT_EQ(redone["counts"]["applied"], 5);
  EXPECT_EQ(*directory->read_values(run.user(13), "department"), std::vector<std::string>{"Sales"});
  EXPECT_EQ(*directory->read_values(run.user(7), "department"), std::vector<std::string>{"Sales Ops"});

  run.value("read_directory", {{"projectId", run.project_}});
  EXPECT_EQ(run.preview()["summary"]["totalChanges"], 0);
  EXPECT_EQ(run.driver().finish(), 0) << run.driver().stderr_text();
}

// slapd killed (SIGKILL) in the middle of a run: the server has closed the connection, so the
// provider reports it lost, as after a time-out. The run stops at once instead of recording every
// later change as failed: at most the change in flight is left unsettled (failed, with its note),
// every change after it keeps its state. Every directory command is refused until a new sign-in;
// then a redo carries out the rest, each change made exactly once (one entry and, in slapd's own
// log, at most one successful modification of each user).
TEST(LdapRun, SlapdKilledInTheMiddleOfARunStopsItUntilANewSignIn) {
  SlapdRun run(1800);
  const json planned = run.signed_in_plan();
  const std::size_t total = planned["summary"]["totalChanges"];
  ASSERT_EQ(total, 301u);  // Bob and every sixth generated user

  const long id = run.apply_until(planned, 10, [&] { run.servers().kill_slapd(); });
  const json stopped = run.answer(id);
  ASSERT_FALSE(stopped.value("ok", true)) << stopped;
  const json run_id = run.value("list_runs", {{"projectId", run.project_}}).at(0)["id"];
  const json changes = run.value("run_details", {{"runId", run_id}})["changes"];
  std::size_t executed = 0;
  while (executed < total && changes[executed]["state"] == "applied") ++executed;
  ASSERT_GE(executed, 10u);
  ASSERT_LT(executed, total);
  const std::string lost = fmt::format("Not connected to a directory: the connection to {} was lost (the server closed "
                                       "the connection).",
                                       kServerName);
  std::size_t recorded = executed;
  if (changes[executed]["state"] == "failed") {
    // The modification in flight: the server may have made it before it went.
    const std::string message = changes[executed]["message"];
    EXPECT_TRUE(message.ends_with(". The outcome is unknown: the directory may have applied this change."))
        << message;
    ++recorded;
  }
  EXPECT_EQ(stopped["error"],
            (json{{"code", "notConnected"},
                  {"message", fmt::format("{} The run stopped after {} of {} changes; the other {} keep their states. "
                                          "Sign in again and redo the run to continue it.",
                                          lost, recorded, total, total - recorded)}}));
  std::size_t touched = 0;
  for (std::size_t i = recorded; i < total; ++i) {
    if (changes[i]["state"] != "pending" || !changes[i]["message"].is_null()) ++touched;
  }
  EXPECT_EQ(touched, 0u) << "changes after the server went that were executed over its closed connection";
  // The first of them was noted ahead (with the record of the one before) and its note cleared at
  // the stop: it was never executed, so it keeps the time of its creation, as the last one does.
  ASSERT_LT(recorded + 1, total);
  EXPECT_EQ(changes[recorded]["updatedAt"], changes[total - 1]["updatedAt"]) << changes[recorded];

  const json status = run.value("connection_status");
  EXPECT_EQ(status["lost"], "the server closed the connection") << status;
  const json refused = run.driver().call("redo_run", {{"runId", run_id}});
  EXPECT_EQ(refused["error"], (json{{"code", "notConnected"}, {"message", lost + " Sign in again."}})) << refused;
  EXPECT_EQ(run.value("run_details", {{"runId", run_id}})["changes"], changes);

  run.servers().start_slapd();
  run.connect();
  EXPECT_FALSE(run.value("connection_status").contains("lost"));
  run.value("redo_run", {{"runId", run_id}});
  run.expect_finished_without_double_writes(run_id, total);
  const std::map<std::string, std::size_t> made = run.servers().successful_modifications();
  for (std::size_t i = 0; i < total; ++i) {
    std::string dn = changes[i]["userDn"];
    for (char& c : dn) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto it = made.find(dn);
    const std::size_t times = it == made.end() ? 0 : it->second;
    // The one in flight may have been made without slapd logging its answer before it was killed.
    if (i == executed) {
      EXPECT_LE(times, 1u) << dn;
    } else {
      EXPECT_EQ(times, 1u) << dn;
    }
  }
}

// A connection that the server ends while nobody uses it: slapd's idle timeout (a domain
// controller closes idle connections after 15 minutes), slapd stopped and left down, slapd
// restarted; over each transport once. The connection status says lost without a command that
// failed first; apply, rollback and redo are refused with the lost text before a run is made or a
// change touched; after a new sign-in one apply makes one run, which finishes, and slapd received
// each of its modifications once and nothing else.
TEST(LdapRun, AConnectionThatTheServerClosedIsLostBeforeAnyCommandUsesIt) {
  using Step = std::function<void(DirectoryServers&)>;
  const Step nothing = [](DirectoryServers&) {};
  struct Case {
    std::string name;
    unsigned idle_timeout;
    std::string transport, auth_method;
    Step cut;   // ends the connection from the server's side (or lets it end)
    Step back;  // brings the server back for the new sign-in
  };
  const Case cases[] = {
      {"closed while idle", 3, "startTls", "explicitCredentials", nothing, nothing},
      {"stopped and left down", 0, "ldaps", "explicitCredentials", [](DirectoryServers& s) { s.stop_slapd(); },
       [](DirectoryServers& s) { s.start_slapd(); }},
      {"restarted", 0, "kerberosSealed", "integratedWindows",
       [](DirectoryServers& s) {
         s.stop_slapd();
         s.start_slapd();
       },
       nothing},
  };
  const std::string lost = fmt::format("Not connected to a directory: the connection to {} was lost (the server "
                                       "closed the connection). Sign in again.",
                                       kServerName);
  const json refusal = {{"code", "notConnected"}, {"message", lost}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SlapdRun run(DirectoryServers::Options{.generated_users = 30, .idle_timeout = c.idle_timeout});
    run.connect_by(c.transport, c.auth_method);
    run.prepare();
    const json planned = run.preview();
    ASSERT_EQ(planned["summary"]["totalChanges"], 6) << planned;  // Bob and users 1, 7, 13, 19, 25

    c.cut(run.servers());
    EXPECT_EQ(run.lost_status()["lost"], "the server closed the connection");
    if (c.idle_timeout > 0) {
      EXPECT_GE(run.servers().closed_connections("idletimeout"), 1u);
    }
    EXPECT_EQ(run.driver().call("apply_plan", run.apply_request(planned))["error"], refusal);
    EXPECT_EQ(run.value("list_runs", {{"projectId", run.project_}}), json::array());

    c.back(run.servers());
    run.connect_by(c.transport, c.auth_method);
    EXPECT_FALSE(run.value("connection_status").contains("lost"));
    const json applied = run.value("apply_plan", run.apply_request(planned));
    EXPECT_EQ(applied["status"], "applied") << applied;
    EXPECT_EQ(applied["counts"]["applied"], 6) << applied;
    EXPECT_EQ(run.value("list_runs", {{"projectId", run.project_}}).size(), 1u);

    // Once more, for the commands that take up a run.
    c.cut(run.servers());
    run.lost_status();
    const json details = run.value("run_details", {{"runId", applied["id"]}});
    const json audit = run.value("audit_log", {{"projectId", run.project_}});
    for (const char* cmd : {"rollback_run", "redo_run"}) {
      EXPECT_EQ(run.driver().call(cmd, {{"runId", applied["id"]}})["error"], refusal) << cmd;
    }
    EXPECT_EQ(run.value("run_details", {{"runId", applied["id"]}}), details);
    EXPECT_EQ(run.value("audit_log", {{"projectId", run.project_}}), audit);
    std::size_t received = 0;
    for (const auto& [dn, times] : run.servers().successful_modifications()) received += times;
    EXPECT_EQ(received, 6u);
    c.back(run.servers());
  }
}

TEST(LdapRun, ADriverKilledInTheMiddleOfARunIsFinishedByRedo) {
  SlapdRun run(1800);
  const json planned = run.signed_in_plan();
  const std::size_t total = planned["summary"]["totalChanges"];
  ASSERT_EQ(total, 301u);  // Bob and every sixth generated user

  run.apply_until(planned, 10, [&] { run.kill_driver(); });
  run.start_driver();
  const json runs = run.value("list_runs", {{"projectId", run.project_}});
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["status"], "inProgress");
  run.connect();
  run.value("redo_run", {{"runId", runs[0]["id"]}});
  run.expect_finished_without_double_writes(runs[0]["id"], total);
  run.value("read_directory", {{"projectId", run.project_}});
  EXPECT_EQ(run.preview()["summary"]["totalChanges"], 0);
}

// The program killed (SIGKILL) at random points of an apply, then of redos and rollbacks of the
// same run, and started again on the same data folder each time. A kill often falls between a
// modification and its record; the next execution must find that modification in effect, record
// it once, and never take it for someone else's edit. Three loops of 8 kills each, on servers of
// their own, so that they run side by side.
class LdapKillLoop : public ::testing::TestWithParam<int> {};

TEST_P(LdapKillLoop, KilledAtRandomPointsTheRecordAndTheDirectoryNeverDisagree) {
  SlapdRun run(1800);
  const json planned = run.signed_in_plan();
  const std::size_t total = planned["summary"]["totalChanges"];
  ASSERT_EQ(total, 301u);  // Bob and every sixth generated user
  const auto directory = run.look();
  std::map<std::string, std::vector<std::string>> before;
  for (const json& change : planned["changes"]) {
    before[change["userDn"]] = *directory->read_values(change["userDn"].get<std::string>(), "department");
  }

  // VEXA_KILL_LOOP_SEED replays a loop; the seed is out (flushed) before the first round, so a loop
  // that is stopped from outside still tells it.
  const char* replay = std::getenv("VEXA_KILL_LOOP_SEED");
  const unsigned seed = replay ? static_cast<unsigned>(std::stoul(replay)) : std::random_device{}();
  std::mt19937 random(seed);
  std::cout << "kill loop seed " << seed << std::endl;
  constexpr int kRounds = 8;
  json run_id;
  std::size_t mismatched = 0;
  // The users whose modification went out in the instant between the request and its send in the
  // journal, when the kill came: the program does not know that it sent it, so it never takes the
  // change for its own (its record keeps the state before), and those users are left out of the
  // comparison from then on.
  std::set<std::string> unnoted;
  for (int round = 0; round < kRounds; ++round) {
    // Round 0 applies; then rollbacks and redos take turns.
    const std::string cmd = round == 0 ? "apply_plan" : round % 2 == 1 ? "rollback_run" : "redo_run";
    const json args = round == 0 ? run.apply_request(planned) : json{{"runId", run_id}};
    const std::size_t done = std::uniform_int_distribution<std::size_t>(0, total - 2)(random);
    const auto delay = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(random));
    const std::string round_text = fmt::format("round {}: {} killed after {} changes and {} us", round, cmd, done,
                                               delay.count());
    std::cout << round_text << std::endl;
    SCOPED_TRACE(round_text);
    const std::uintmax_t log_from = std::filesystem::file_size(run.servers().value("DIR") + "/slapd.log");
    const std::int64_t sends_before = run.sends(false);
    run.send_until(cmd, args, done, [&] {
      std::this_thread::sleep_for(delay);
      run.kill_driver();
    });
    const std::vector<std::string> requested = logged_modifications(run.servers(), log_from);
    const auto noted = static_cast<std::size_t>(run.sends(false) - sends_before);
    ASSERT_LE(requested.size(), noted + 1) << "more than the last request went out without its send";
    if (requested.size() == noted + 1) {
      unnoted.insert(requested.back());
      std::cout << "  the kill came between the request for " << requested.back() << " and its send\n";
    }
    run.start_driver();
    if (round == 0) run_id = run.value("list_runs", {{"projectId", run.project_}}).at(0)["id"];
    run.connect();
    // The cut-off pass is carried through by the same action (an apply by a redo).
    const json finished = run.value(cmd == "rollback_run" ? "rollback_run" : "redo_run", {{"runId", run_id}});
    if (unnoted.empty()) {
      EXPECT_EQ(finished["status"], cmd == "rollback_run" ? "rolledBack" : "applied") << finished;
    }
    mismatched += run.mismatches(run_id, *directory, unnoted);
  }
  const json rolled_back = run.value("rollback_run", {{"runId", run_id}});
  if (unnoted.empty()) {
    EXPECT_EQ(rolled_back["status"], "rolledBack");
  }
  mismatched += run.mismatches(run_id, *directory, unnoted);
  for (const auto& [dn, values] : before) {
    if (unnoted.contains(lower_ascii(dn))) continue;
    EXPECT_EQ(*directory->read_values(dn, "department"), values) << dn;
  }
  std::cout << "kill loop: " << kRounds << " rounds, " << mismatched << " mismatches\n";
  EXPECT_EQ(mismatched, 0u);
}

INSTANTIATE_TEST_SUITE_P(ThreeLoops, LdapKillLoop, ::testing::Values(1, 2, 3));

constexpr const char* kPasswordIdentity = "dn:cn=Alice Example,cn=Users,dc=corp,dc=example,dc=test";
constexpr const char* kKerberosIdentity = "dn:cn=alice example,cn=users,dc=corp,dc=example,dc=test";

// strace as a driver's launcher, injecting `fault` into every call of `syscall` in every thread.
std::vector<std::string> strace_injecting(const std::string& syscall, const std::string& fault) {
  return {"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + syscall,
          "-e", fmt::format("inject={}:{}", syscall, fault), "--"};
}

// The program that strace started: its one child.
pid_t traced_child(pid_t strace) {
  const std::string children = fmt::format("/proc/{}/task/{}/children", strace, strace);
  for (int i = 0; i < 60'000; ++i) {
    std::ifstream in(children);
    pid_t pid = -1;
    if (in >> pid) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  throw std::runtime_error("strace started no program");
}

std::uintmax_t slapd_log_end(const DirectoryServers& servers) {
  return std::filesystem::file_size(servers.value("DIR") + "/slapd.log");
}

// Waits until slapd has logged, past `from`, its answer to a modification of `dn`: the moment the
// change is in the directory and the executor goes on to record it.
void wait_for_modified(const DirectoryServers& servers, std::uintmax_t from, const std::string& dn) {
  const std::string wanted = lower_ascii(fmt::format(" MOD dn=\"{}\"", dn));
  for (int i = 0; i < 120'000; ++i) {
    std::ifstream log(servers.value("DIR") + "/slapd.log");
    log.seekg(static_cast<std::streamoff>(from));
    std::optional<std::string> operation;  // "conn=N op=M " of the modification
    std::string line;
    while (std::getline(log, line)) {
      const std::size_t conn = line.find("conn=");
      if (conn == std::string::npos) continue;
      const std::size_t op_end = line.find(' ', line.find(" op=", conn) + 1);
      if (op_end == std::string::npos) continue;
      const std::string key = line.substr(conn, op_end + 1 - conn);
      if (!operation && lower_ascii(line).find(wanted) != std::string::npos) operation = key;
      if (operation && key == *operation && line.find("RESULT", op_end) != std::string::npos) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  throw std::runtime_error("slapd never answered a modification of " + dn);
}

// Gives the generated users 1 to `users` the departments "Dept 1" to "Dept 19": user n holds
// "Dept {n % 19 + 1}".
void number_departments(SlapdRun& run, int users) {
  std::string ldif;
  for (int n = 1; n <= users; ++n) {
    ldif += fmt::format("dn: {}\nchangetype: modify\nreplace: department\ndepartment: Dept {}\n\n", run.user(n),
                        n % 19 + 1);
  }
  run.servers().ldapmodify(ldif);
}

std::string numbered_department(int n) { return fmt::format("Dept {}", n % 19 + 1); }

std::vector<std::string> all_numbered_departments() {
  std::vector<std::string> departments;
  for (int k = 1; k <= 19; ++k) departments.push_back(fmt::format("Dept {}", k));
  return departments;
}

// A run cut off between a modification and its record.
struct CutOff {
  json run_id;
  std::string dn;     // the user of the cut-off change
  std::string state;  // the change's state as recorded
  std::vector<std::string> held;  // what the directory holds for it
};

// Sends `cmd` (signed in with a password) to a driver whose database writes are slowed (strace
// delays every pwrite64 by 0.4 s), and kills that driver (SIGKILL) as soon as slapd has answered
// the modification of `dn` and the driver's journal holds its send: the change is in the
// directory, the program knows that it sent it, and its record is not written. A plain driver,
// signed in with a password, follows.
void cut_off(SlapdRun& run, const std::string& cmd, const json& args, const std::string& dn) {
  run.start_driver(strace_injecting("pwrite64", "delay_enter=400000"));
  run.connect();
  const std::int64_t open_before = run.sends(true);
  const std::uintmax_t from = slapd_log_end(run.servers());
  run.driver().send_line(json{{"id", 9000}, {"cmd", cmd}, {"args", args}}.dump());
  wait_for_modified(run.servers(), from, dn);
  for (int i = 0; i < 60'000 && run.sends(true) <= open_before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  kill(traced_child(run.driver().pid()), SIGKILL);
  run.start_driver();
  run.connect();
}

// An apply of the plan cut off right after the modification of the change at `index`.
CutOff apply_cut_off(SlapdRun& run, const std::string& plan, std::size_t index) {
  const json planned = run.value("preview_plan", {{"planId", plan}});
  CutOff cut;
  cut.dn = planned["changes"][index]["userDn"];
  cut_off(run, "apply_plan", run.apply_request(plan, planned), cut.dn);
  cut.run_id = run.value("list_runs", {{"projectId", run.project_}}).at(0)["id"];
  cut.state = run.value("run_details", {{"runId", cut.run_id}})["changes"].at(index)["state"];
  cut.held = *run.look()->read_values(cut.dn, "department");
  return cut;
}

// The successful audit entries of one change, oldest first: action and identity.
std::vector<std::string> successes_of(SlapdRun& run, const json& run_id, const std::string& dn) {
  const json audit = run.value("audit_log", {{"projectId", run.project_}, {"runId", run_id}, {"limit", 100000}});
  std::vector<std::string> made;
  for (auto entry = audit.rbegin(); entry != audit.rend(); ++entry) {
    if ((*entry)["result"] == "success" && (*entry)["userDn"] == dn) {
      made.push_back(fmt::format("{} {}", (*entry)["action"].get<std::string>(),
                                 (*entry)["executedBy"].get<std::string>()));
    }
  }
  return made;
}

// Run A (Dept 1..19 -> Dept 0) is killed right after slapd made its second change, which is noted
// and not recorded. The user reads again and applies run B (Dept 0 -> Department Zero) to the
// same users, then, signed in with Kerberos, rolls back A, then B, then A again. Before B touches
// that user's value, it settles A's note on it: the value is exactly as A's modification left it,
// so A's cut-off change is recorded as made, under the password sign-in that made it. A's first
// rollback then finds B's value there and leaves it (a conflict); once B is rolled back, A's
// value is back, A's rollback takes it back, and every user ends with its original value.
TEST(LdapRun, AChangeCutOffByAKillThatAnotherRunMovedOnIsRolledBackOnceItsValueIsBack) {
  constexpr int kUsers = 38;
  SlapdRun run(kUsers);
  number_departments(run, kUsers);
  run.connect();
  run.create_project_and_read();
  const std::string plan_a = run.department_plan("A", all_numbered_departments(), "Dept 0");
  const CutOff cut = apply_cut_off(run, plan_a, 1);
  ASSERT_EQ(cut.state, "pending") << "the kill came after the record";
  ASSERT_EQ(cut.held, std::vector<std::string>{"Dept 0"}) << "the kill came before the modification";

  run.value("read_directory", {{"projectId", run.project_}});
  const std::string plan_b = run.department_plan("B", {"Dept 0"}, "Department Zero");
  const json planned_b = run.value("preview_plan", {{"planId", plan_b}});
  ASSERT_EQ(planned_b["summary"]["totalChanges"], 2) << planned_b;
  const json run_b = run.value("apply_plan", run.apply_request(plan_b, planned_b));
  EXPECT_EQ(run_b["status"], "applied") << run_b;

  run.connect_kerberos();
  struct Step {
    json run_id;
    std::string cut_state;  // the cut-off change of A afterwards
  };
  const Step steps[] = {
      {cut.run_id, "rollbackConflict"}, {run_b["id"], "rollbackConflict"}, {cut.run_id, "rolledBack"}};
  const auto directory = run.look();
  for (const Step& step : steps) {
    SCOPED_TRACE(fmt::format("rollback of run {}", step.run_id.dump()));
    run.value("rollback_run", {{"runId", step.run_id}});
    const json changes = run.value("run_details", {{"runId", cut.run_id}})["changes"];
    EXPECT_EQ(changes.at(1)["state"], step.cut_state) << changes.at(1);
    if (step.run_id == run_b["id"]) {
      EXPECT_EQ(run.mismatches(run_b["id"], *directory), 0u);
    }
  }
  EXPECT_EQ(run.mismatches(cut.run_id, *directory), 0u);
  std::size_t changed = 0;
  for (int n = 1; n <= kUsers; ++n) {
    const std::vector<std::string> held = *directory->read_values(run.user(n), "department");
    if (held != std::vector<std::string>{numbered_department(n)}) {
      ++changed;
      ADD_FAILURE() << run.user(n) << " holds " << fmt::format("{}", fmt::join(held, "|")) << " instead of "
                    << numbered_department(n);
    }
  }
  std::cout << "users not back at their original value: " << changed << " of " << kUsers << "\n";
  EXPECT_EQ(successes_of(run, cut.run_id, cut.dn),
            (std::vector<std::string>{fmt::format("apply {}", kPasswordIdentity),
                                      fmt::format("rollback {}", kKerberosIdentity)}));
}

// The entry written when a cut-off change is found in effect names the account whose connection
// made the change (a password sign-in), not the one signed in for the redo that found it
// (Kerberos, whose identity reads differently).
TEST(LdapRun, TheEntryOfASettledChangeNamesTheConnectionThatMadeIt) {
  constexpr int kUsers = 6;
  SlapdRun run(kUsers);
  number_departments(run, kUsers);
  run.connect();
  run.create_project_and_read();
  const CutOff cut = apply_cut_off(run, run.department_plan("A", all_numbered_departments(), "Dept 0"), 1);
  ASSERT_EQ(cut.state, "pending") << "the kill came after the record";
  ASSERT_EQ(cut.held, std::vector<std::string>{"Dept 0"}) << "the kill came before the modification";

  run.connect_kerberos();
  run.value("redo_run", {{"runId", cut.run_id}});
  run.expect_finished_without_double_writes(cut.run_id, kUsers);
  const json changes = run.value("run_details", {{"runId", cut.run_id}})["changes"];
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const std::string made_by = i <= 1 ? kPasswordIdentity : kKerberosIdentity;
    const std::string action = i <= 1 ? "apply" : "redo";
    EXPECT_EQ(successes_of(run, cut.run_id, changes[i]["userDn"]),
              std::vector<std::string>{fmt::format("{} {}", action, made_by)})
        << changes[i];
  }
}

// Someone else edits only the case of a value ("Dept 3" -> "DEPT 3", with ldapmodify) while the
// executor commits the record of the change before (strace slows each fdatasync, the sync SQLite
// makes here, by 0.7 s). slapd's deletion of a value ignores its case, so only a read of the
// values after that commit can see the edit: it must survive, the change in conflict, in an
// apply and in a rollback.
TEST(LdapRun, ACaseOnlyEditMadeWhileTheChangeBeforeIsCommittedSurvives) {
  SlapdRun run(4);  // users 1 to 4 hold Dept 2 to Dept 5
  number_departments(run, 4);
  run.connect();
  run.create_project_and_read();
  struct Case {
    const char* what;
    std::string cmd;
    std::vector<std::string> sources;
  };
  const Case cases[] = {{"apply", "apply_plan", {"Dept 2", "Dept 3"}}, {"rollback", "rollback_run", {"Dept 4", "Dept 5"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    run.start_driver();
    run.connect();
    run.value("read_directory", {{"projectId", run.project_}});
    const std::string plan = run.department_plan(c.what, c.sources, "Dept 0");
    const json planned = run.value("preview_plan", {{"planId", plan}});
    ASSERT_EQ(planned["summary"]["totalChanges"], 2) << planned;
    const bool rollback = c.cmd == "rollback_run";
    json args = run.apply_request(plan, planned);
    if (rollback) args = {{"runId", run.value("apply_plan", args)["id"]}};
    // The first change this command executes, and the one after it, whose value is edited.
    const std::size_t first = rollback ? 1 : 0, edited = rollback ? 0 : 1;
    const std::string first_dn = planned["changes"][first]["userDn"];
    const std::string edited_dn = planned["changes"][edited]["userDn"];
    const std::string expected = rollback ? "Dept 0" : planned["changes"][edited]["oldValue"].get<std::string>();
    std::string edit = expected;
    for (char& ch : edit) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

    run.start_driver(strace_injecting("fdatasync", "delay_enter=700000"));
    run.connect();
    const std::uintmax_t from = slapd_log_end(run.servers());
    run.driver().send_line(json{{"id", 9000}, {"cmd", c.cmd}, {"args", args}}.dump());
    wait_for_modified(run.servers(), from, first_dn);
    run.servers().ldapmodify(
        fmt::format("dn: {}\nchangetype: modify\nreplace: department\ndepartment: {}\n", edited_dn, edit));
    const json answer = run.answer(9000);
    ASSERT_TRUE(answer.value("ok", false)) << answer;
    EXPECT_EQ(run.driver().finish(), 0) << run.driver().stderr_text();
    run.start_driver();

    const auto directory = run.look();
    EXPECT_EQ(*directory->read_values(edited_dn, "department"), std::vector<std::string>{edit})
        << "the edit was overwritten";
    EXPECT_EQ(*directory->read_values(first_dn, "department"),
              std::vector<std::string>{planned["changes"][first][rollback ? "oldValue" : "newValue"].get<std::string>()});
    const json changes = run.value("run_details", {{"runId", answer["value"]["id"]}})["changes"];
    EXPECT_EQ(changes.at(edited)["state"], rollback ? "rollbackConflict" : "conflict") << changes.at(edited);
    EXPECT_EQ(changes.at(edited)["message"],
              rollback ? fmt::format("Expected '{}', current: '{}'. The value was changed after this run.", expected, edit)
                       : fmt::format("Expected '{}', current: '{}'. The value was changed outside this normalization "
                                     "run.",
                                     expected, edit));
  }
}

// Two copies of the program, each with its own data folder, apply, redo and undo overlapping plans
// over the same users at the same time: copy A maps {sales, "sales ", SALES} to Sales, copy B maps
// {sales, SALES, Sales} to "Sales Dept". slapd's equality rule takes case and space variants for
// one value, so a modification that goes out some time after its read may remove what the other
// copy wrote meanwhile. On each connection, every modification follows the read of its own values
// at once, with no other request in between: slapd's log shows each MOD right after a SRCH of the
// same entry, on the same connection.
TEST(LdapRun, TwoCopiesSendEachModificationRightAfterItsOwnRead) {
  constexpr int kUsers = 60;
  SlapdRun run(kUsers);
  const std::vector<std::string> spellings{"sales", "sales ", "SALES", "Sales"};
  std::string ldif;
  for (int n = 1; n <= kUsers; ++n) {
    const std::string value = spellings[static_cast<std::size_t>(n) % spellings.size()];
    const std::string encoded = shell::assets::base64_encode(
        std::span(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()));
    ldif += fmt::format("dn: {}\nchangetype: modify\nreplace: department\ndepartment:: {}\n\n", run.user(n), encoded);
  }
  run.servers().ldapmodify(ldif);

  // Copy A is the run's own driver; copy B has a data folder of its own.
  test::TempDir other_home;
  std::map<std::string, std::string> env = run.servers().client_environment();
  const char* asan = std::getenv("ASAN_OPTIONS");
  env["ASAN_OPTIONS"] = std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
  DriverProcess other(other_home.path(), env, {"--extra-ca", run.servers().ca_file().string()});
  const auto value_of = [](DriverProcess& driver, const std::string& cmd, const json& args) {
    const json answer = driver.call(cmd, args);
    EXPECT_TRUE(answer.value("ok", false)) << cmd << ": " << answer;
    return answer.value("value", json());
  };
  const auto sign_in = [&](DriverProcess& driver) {
    value_of(driver, "connect_directory",
             {{"request",
               {{"server", kServerName}, {"port", run.servers().ldap_port()}, {"transport", "startTls"},
                {"authMethod", "explicitCredentials"}, {"domain", ""}, {"username", run.servers().value("USER_DN")},
                {"password", run.servers().value("USER_PASSWORD")}}}});
  };
  struct Copy {
    DriverProcess* driver;
    std::vector<std::string> sources;
    std::string target;
    std::string project, plan;
    json run_id;
  };
  std::vector<Copy> copies{{&run.driver(), {"sales", "sales ", "SALES"}, "Sales", "", "", json()},
                           {&other, {"sales", "SALES", "Sales"}, "Sales Dept", "", "", json()}};
  for (Copy& copy : copies) {
    sign_in(*copy.driver);
    copy.project = value_of(*copy.driver, "create_project",
                            {{"name", "Corp"},
                             {"connection", {{"server", kServerName}, {"domain", ""},
                                             {"username", run.servers().value("USER_DN")}}}})["id"];
    copy.plan = value_of(*copy.driver, "create_plan", {{"projectId", copy.project}, {"name", "Sales"}})["id"];
    value_of(*copy.driver, "read_directory", {{"projectId", copy.project}});
    value_of(*copy.driver, "create_group",
             {{"planId", copy.plan},
              {"draft", {{"attribute", "department"}, {"sourceValues", copy.sources}, {"targetValue", copy.target}}}});
  }
  const std::uintmax_t from = slapd_log_end(run.servers());
  // Both at once: each command goes to both copies before either answer is read.
  const auto both = [&](const std::string& cmd, const std::function<json(Copy&)>& args) {
    for (Copy& copy : copies) {
      copy.driver->send_line(json{{"id", cmd}, {"cmd", cmd}, {"args", args(copy)}}.dump());
    }
    for (Copy& copy : copies) {
      const json answer = copy.driver->answer_to(cmd);
      ASSERT_TRUE(answer.value("ok", false)) << cmd << ": " << answer;
      if (cmd == "apply_plan") copy.run_id = answer["value"]["id"];
    }
  };
  std::vector<json> previews;
  for (Copy& copy : copies) previews.push_back(value_of(*copy.driver, "preview_plan", {{"planId", copy.plan}}));
  std::size_t next = 0;
  both("apply_plan", [&](Copy& copy) { return run.apply_request(copy.plan, previews.at(next++)); });
  for (const char* cmd : {"rollback_run", "redo_run", "rollback_run", "redo_run", "rollback_run"}) {
    both(cmd, [](Copy& copy) { return json{{"runId", copy.run_id}}; });
  }

  // Every operation by its connection and number, from slapd's log.
  struct Operation {
    std::string kind;  // SRCH, MOD, ...
    std::string dn;    // the base of a search, the entry of a modification; lower case
  };
  std::map<std::string, std::map<long, Operation>> by_connection;
  std::ifstream log(run.servers().value("DIR") + "/slapd.log");
  log.seekg(static_cast<std::streamoff>(from));
  for (std::string line; std::getline(log, line);) {
    const std::size_t conn = line.find("conn=");
    const std::size_t op = line.find(" op=", conn);
    if (conn == std::string::npos || op == std::string::npos) continue;
    const std::size_t kind_at = line.find(' ', op + 1);
    if (kind_at == std::string::npos) continue;
    const std::string kind = line.substr(kind_at + 1, line.find(' ', kind_at + 1) - kind_at - 1);
    const std::string field = kind == "SRCH" ? "base=\"" : kind == "MOD" ? "dn=\"" : "";
    if (field.empty() || line.find(field, kind_at) == std::string::npos) continue;
    const std::size_t dn_at = line.find(field, kind_at) + field.size();
    by_connection[line.substr(conn, op - conn)][std::stol(line.substr(op + 4, kind_at - op - 4))] =
        Operation{kind, lower_ascii(line.substr(dn_at, line.find('"', dn_at) - dn_at))};
  }
  std::size_t modifications = 0, right_after_their_read = 0;
  for (const auto& [connection, operations] : by_connection) {
    for (const auto& [number, operation] : operations) {
      if (operation.kind != "MOD") continue;
      ++modifications;
      const auto before = operations.find(number - 1);
      if (before != operations.end() && before->second.kind == "SRCH" && before->second.dn == operation.dn) {
        ++right_after_their_read;
      } else {
        ADD_FAILURE() << connection << " op=" << number << " MOD " << operation.dn << " follows "
                      << (before == operations.end() ? std::string("nothing logged")
                                                     : before->second.kind + " " + before->second.dn);
      }
    }
  }
  std::cout << modifications << " modifications, " << right_after_their_read << " right after their own read\n";
  EXPECT_GT(modifications, static_cast<std::size_t>(kUsers));
  EXPECT_EQ(right_after_their_read, modifications);
}

// A change cut off between its modification and its record (its note written, the driver killed
// with SIGKILL), whose value a third party (the directory manager, with ldapmodify) then sets to
// one that is neither the change's old nor its new value, and later sets back. Nobody can tell
// meanwhile whether the noted modification was made, so the change keeps its recorded state and
// its note; whatever value comes back, the next execution settles the note on it. Each sequence
// ends with the record and the directory agreeing, as a user expects. One test a sequence, each
// on servers of its own, so that they run side by side.
enum class ThirdPartyStep { Zeta, OldBack, NewBack, Undo, Redo };
struct CutOffSequence {
  const char* name;
  bool cut_rollback;  // the rollback is cut off (after an apply that ran through), else the apply
  std::vector<ThirdPartyStep> steps;
  std::string state;  // of the change at the end
  bool holds_new;     // the directory holds the new value at the end (else the old one)
};

void PrintTo(const CutOffSequence& sequence, std::ostream* out) { *out << sequence.name; }

class LdapCutOffThenThirdParty : public ::testing::TestWithParam<CutOffSequence> {};

TEST_P(LdapCutOffThenThirdParty, TheChangeEndsAsTheFinalValuesSay) {
  using enum ThirdPartyStep;
  const CutOffSequence& sequence = GetParam();
  SlapdRun run(1);
  run.connect();
  run.create_project_and_read();
  const auto directory = run.look();
  const std::string dn = run.user(1);
  const std::string old_value = "Old department", new_value = "New department";
  const auto set_department = [&](const std::string& value) {
    run.servers().ldapmodify(
        fmt::format("dn: {}\nchangetype: modify\nreplace: department\ndepartment: {}\n", dn, value));
  };
  set_department(old_value);
  run.value("read_directory", {{"projectId", run.project_}});
  const std::string plan = run.department_plan("Departments", {old_value}, new_value);
  const json planned = run.value("preview_plan", {{"planId", plan}});
  ASSERT_EQ(planned["summary"]["totalChanges"], 1) << planned;
  json run_id;
  if (sequence.cut_rollback) {
    run_id = run.value("apply_plan", run.apply_request(plan, planned))["id"];
    cut_off(run, "rollback_run", {{"runId", run_id}}, dn);
  } else {
    cut_off(run, "apply_plan", run.apply_request(plan, planned), dn);
    run_id = run.value("list_runs", {{"projectId", run.project_}}).at(0)["id"];
  }
  ASSERT_EQ(run.value("run_details", {{"runId", run_id}})["changes"].at(0)["state"],
            sequence.cut_rollback ? "applied" : "pending")
      << "the kill came after the record";
  ASSERT_EQ(*directory->read_values(dn, "department"),
            std::vector<std::string>{sequence.cut_rollback ? old_value : new_value})
      << "the kill came before the modification";

  json last;
  for (const ThirdPartyStep step : sequence.steps) {
    switch (step) {
      case Zeta: set_department("Zeta"); break;
      case OldBack: set_department(old_value); break;
      case NewBack: set_department(new_value); break;
      case Undo: last = run.value("rollback_run", {{"runId", run_id}}); break;
      case Redo: last = run.value("redo_run", {{"runId", run_id}}); break;
    }
  }
  const json change = run.value("run_details", {{"runId", run_id}})["changes"].at(0);
  EXPECT_EQ(change["state"], sequence.state) << change;
  EXPECT_TRUE(change["message"].is_null() ||
              change["message"].get<std::string>().starts_with("The change was found in effect"))
      << change;
  EXPECT_EQ(*directory->read_values(dn, "department"),
            std::vector<std::string>{sequence.holds_new ? new_value : old_value});
  EXPECT_EQ(last["status"], sequence.state == "applied" ? "applied" : "rolledBack") << last;
  EXPECT_EQ(run.mismatches(run_id, *directory), 0u);
}

using enum ThirdPartyStep;
INSTANTIATE_TEST_SUITE_P(
    Sequences, LdapCutOffThenThirdParty,
    ::testing::Values(
        // The four that a state moved by an unconfirmed note once left wrong.
        CutOffSequence{"ApplyCutZetaUndoOldBackRedo", false, {Zeta, Undo, OldBack, Redo}, "applied", true},
        CutOffSequence{"ApplyCutZetaUndoOldBackUndoRedo", false, {Zeta, Undo, OldBack, Undo, Redo}, "applied", true},
        CutOffSequence{"UndoCutZetaRedoNewBackUndo", true, {Zeta, Redo, NewBack, Undo}, "rolledBack", false},
        CutOffSequence{"UndoCutZetaRedoNewBackRedo", true, {Zeta, Redo, NewBack, Redo}, "applied", true},
        // And three that ended right all along.
        CutOffSequence{"ApplyCutZetaRedoOldBackRedo", false, {Zeta, Redo, OldBack, Redo}, "applied", true},
        CutOffSequence{"ApplyCutZetaRedoNewBackUndo", false, {Zeta, Redo, NewBack, Undo}, "rolledBack", false},
        CutOffSequence{"ApplyCutZetaUndoNewBackUndo", false, {Zeta, Undo, NewBack, Undo}, "rolledBack", false}),
    [](const ::testing::TestParamInfo<CutOffSequence>& sequence) { return std::string(sequence.param.name); });

}  // namespace
}  // namespace vexa
