// The LDAP provider against the test slapd on loopback (tests/fixtures/directory_servers), each
// figure against the OpenLDAP command-line tool doing the same work on the same server:
//
//   read:  read_directory of 20,000 users (the paged read of the thirteen attributes, then the
//          snapshot stored) against `ldapsearch -E pr=500/noprompt` of the same filter and
//          attributes, its output thrown away; the provider's read alone is shown beside it.
//   apply: apply_plan of 2,000 changes (each value read first, each change committed with its
//          audit entry) against one `ldapmodify` of the same 2,000 replacements.
//
//   vexa-bench-ldap WORK [ROUNDS]
//
// The sizes are the full scale's (scale.hpp). Both sides sign in with a simple bind over StartTLS,
// by the address 127.0.0.1 (in the test certificate), trusting the fixture's CA. The fixture's
// servers stop when this program ends.

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/support/bench_host.hpp"
#include "bench/support/measure.hpp"
#include "bench/support/outcome.hpp"
#include "bench/support/reply_fields.hpp"
#include "bench/support/report.hpp"
#include "bench/support/scale.hpp"
#include "core/ad/directory_provider.hpp"
#include "core/model/try.hpp"
#include "core/workflow/attributes.hpp"

#ifndef VEXA_FIXTURES_DIR
#error "VEXA_FIXTURES_DIR must name tests/fixtures"
#endif

namespace vexa::bench {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Counted rounds by default; every loop below also runs an uncounted round 0 first, so 5 rounds
// means 6 passes of each step.
constexpr std::size_t kDefaultRounds = 5;
// Goal ratio for read_directory's median against ldapsearch's median: with ldapsearch at 2.0 s,
// read_directory meets the goal at 3.0 s or less, as the report's note states.
constexpr double kReadGoal = 1.5;
// The same kind of ratio for apply_plan against ldapmodify: 1.0 s of ldapmodify allows apply_plan
// 3.0 s.
constexpr double kApplyGoal = 3.0;
// The filter handed to ldapsearch for the floor of the read.
constexpr const char* kUserFilter = "(&(objectCategory=person)(objectClass=user))";

// One start of the fixture's servers; stopped when this goes.
class Servers {
 public:
  // Runs the fixture script with the user count and this process's id as owner, then reads every
  // KEY=VALUE line it printed into the map; a line without '=' is skipped, a value is split at its
  // first '=' only, and a key printed twice keeps its last value.
  static Outcome<std::unique_ptr<Servers>> start(std::size_t users) {
    const std::string script = std::string(VEXA_FIXTURES_DIR) + "/directory_servers";
    VEXA_TRY(const std::string printed,
             run_program(std::vector<std::string>{script, "start", "--users", std::to_string(users), "--owner-pid",
                                                  std::to_string(getpid())}));
    // Built with new because the constructor is private to this class.
    std::unique_ptr<Servers> servers(new Servers());
    std::istringstream lines(printed);
    for (std::string line; std::getline(lines, line);) {
      const std::size_t eq = line.find('=');
      if (eq != std::string::npos) servers->values_[line.substr(0, eq)] = line.substr(eq + 1);
    }
    for (const char* key : {"DIR", "LDAP_PORT", "CA_FILE", "USER_DN", "USER_PASSWORD", "BASE_DN"}) {
      // Returning here destroys the half-read object; its destructor stops the servers when DIR
      // was printed.
      if (!servers->values_.contains(key)) return failure(fmt::format("the fixture printed no {}", key));
    }
    return servers;
  }
  Servers(const Servers&) = delete;
  Servers& operator=(const Servers&) = delete;
  // Stops the servers by their folder; the result is dropped since a destructor cannot report it,
  // and without DIR there is nothing to stop.
  ~Servers() {
    if (auto it = values_.find("DIR"); it != values_.end()) {
      (void)run_program(std::vector<std::string>{std::string(VEXA_FIXTURES_DIR) + "/directory_servers", "stop",
                                                 it->second});
    }
  }

  // Uses at(), so an unknown key throws; start() has checked the six keys the benchmark reads.
  const std::string& operator[](const std::string& key) const { return values_.at(key); }
  // A plain ldap address on the loopback; the tools' -ZZ demands that the session be raised to TLS
  // by StartTLS.
  std::string url() const { return fmt::format("ldap://127.0.0.1:{}", values_.at("LDAP_PORT")); }

 private:
  Servers() = default;
  std::map<std::string, std::string> values_;
};

Outcome<void> write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closed before the check so that a failure to flush the last bytes also counts as a failed
  // write.
  out.close();
  if (!out) return failure(fmt::format("cannot write {}", path.string()));
  return {};
}

// The command-line tools' common arguments: StartTLS demanded, a simple bind as the fixture's
// user with the password from a file (never on a command line), the fixture's CA trusted.
struct ToolSession {
  std::vector<std::string> arguments;
  std::vector<std::string> environment;
};

// Writes the password to a file in the work folder, kept to owner read and write, for the tools'
// -y; -x is a simple bind, -ZZ fails the tool unless StartTLS succeeds, and the environment makes
// the tools check the server's certificate against the fixture's CA.
Outcome<ToolSession> tool_session(const Servers& servers, const fs::path& work) {
  const fs::path password_file = work / "password";
  VEXA_CHECK(write_file(password_file, servers["USER_PASSWORD"]));
  fs::permissions(password_file, fs::perms::owner_read | fs::perms::owner_write);
  return ToolSession{{"-x", "-ZZ", "-H", servers.url(), "-D", servers["USER_DN"], "-y", password_file.string()},
                     {"LDAPTLS_CACERT=" + servers["CA_FILE"], "LDAPTLS_REQCERT=demand"}};
}

Outcome<std::unique_ptr<BenchHost>> signed_in_host(const Servers& servers, const fs::path& data) {
  std::error_code ec;
  // Clears the data folder so each benchmark starts with an empty database; remove_all on a
  // missing folder is not an error.
  fs::remove_all(data, ec);
  if (ec) return failure(fmt::format("cannot clear {}: {}", data.string(), ec.message()));
  VEXA_TRY(std::unique_ptr<BenchHost> host, BenchHost::open(data / "app.vexa.orrin", fs::path(servers["CA_FILE"])));
  // Signs in with the fixture's user DN as the username and an empty domain; the port is the
  // printed text parsed by std::stoi, which throws on text that is not a number.
  VEXA_CHECK(host->call("connect_directory", {{"request",
                                               {{"server", "127.0.0.1"},
                                                {"port", std::stoi(servers["LDAP_PORT"])},
                                                {"transport", "startTls"},
                                                {"authMethod", "explicitCredentials"},
                                                {"domain", ""},
                                                {"username", servers["USER_DN"]},
                                                {"password", servers["USER_PASSWORD"]}}}}));
  return host;
}

Outcome<std::string> new_project(BenchHost& host) {
  VEXA_TRY(const json project, host.call("create_project", {{"name", "Benchmark"},
                                                            {"connection", {{"server", "127.0.0.1"}, {"domain", ""},
                                                                            {"username", ""}}}}));
  return text_member(project, "id");
}

// The naming attributes first, then each supported attribute's LDAP name; ldapsearch asks for all
// of them, while the provider read below asks only for the supported ones.
std::vector<std::string> read_attribute_names() {
  std::vector<std::string> names{"displayName", "cn", "sAMAccountName"};
  for (const auto& attribute : core::workflow::supported_attributes()) names.push_back(attribute.ldap_name);
  return names;
}

// A figure of this program: its median against the floor's, the peak memory of the process so far.
Figure timed_figure(std::string name, Figure::Role role, const Samples& samples, const Samples& floor, double goal,
                    std::string per, std::size_t per_count) {
  Figure figure;
  figure.name = std::move(name);
  figure.role = role;
  figure.median_seconds = samples.median();
  figure.floor_seconds = floor.median();
  figure.goal_ratio = goal;
  figure.peak_kib = peak_resident_kib();
  figure.per = std::move(per);
  figure.per_count = static_cast<double>(per_count);
  return figure;
}

Outcome<void> bench_read(const fs::path& work, std::size_t rounds, const Scale& scale, Report& report) {
  // The servers, the tool session and the host live until this function returns; the servers stop
  // then.
  VEXA_TRY(const std::unique_ptr<Servers> servers, Servers::start(scale.ldap_read_users));
  VEXA_TRY(const ToolSession tool, tool_session(*servers, work));
  VEXA_TRY(const std::unique_ptr<BenchHost> host, signed_in_host(*servers, work / "read-data"));
  VEXA_TRY(const std::string project_id, new_project(*host));

  std::vector<std::string> ldapsearch{"ldapsearch", "-LLL"};
  ldapsearch.insert(ldapsearch.end(), tool.arguments.begin(), tool.arguments.end());
  for (const std::string& word :
       {std::string("-b"), (*servers)["BASE_DN"], std::string("-E"), std::string("pr=500/noprompt"),
        std::string(kUserFilter)}) {
    ldapsearch.push_back(word);
  }
  const std::vector<std::string> names = read_attribute_names();
  ldapsearch.insert(ldapsearch.end(), names.begin(), names.end());

  // The provider is copied out of the connection slot so that read_users can be timed alone,
  // without the command's snapshot store.
  const auto provider = host->state().current_connection.current();
  if (!provider) return failure("no connection after connect_directory");
  // Every count checked below expects three users beyond the number the fixture was started with:
  // 20,000 requested means 20,003 read.
  const std::size_t expected_users = scale.ldap_read_users + 3;

  Samples floor, command, provider_read;
  // Each round times the three reads in the same order; a read that returns the wrong count fails
  // the whole benchmark.
  for (std::size_t round = 0; round <= rounds; ++round) {
    VEXA_TRY(const double f, time_once([&]() -> Outcome<void> {
               VEXA_CHECK(run_program(ldapsearch, ChildOutput::Discard, tool.environment));
               return {};
             }));
    VEXA_TRY(const double c, time_once([&]() -> Outcome<void> {
               VEXA_TRY(const json snapshot, host->call("read_directory", {{"projectId", project_id}}));
               VEXA_TRY(const std::uint64_t users, count_member(snapshot, "userCount"));
               if (users != expected_users) return failure(fmt::format("read_directory read {} users", users));
               return {};
             }));
    VEXA_TRY(const double p, time_once([&]() -> Outcome<void> {
               std::vector<std::string> attributes;
               for (const auto& attribute : core::workflow::supported_attributes()) {
                 attributes.push_back(attribute.ldap_name);
               }
               VEXA_TRY(const auto users, lift(provider->read_users(attributes)));
               if (users.size() != expected_users) return failure(fmt::format("read_users read {}", users.size()));
               return {};
             }));
    if (round == 0) continue;  // warms slapd's caches and the database files
    floor.add(f);
    command.add(c);
    provider_read.add(p);
  }

  // Every figure is set against the median of ldapsearch and carries the user count as its unit.
  const auto add = [&](std::string name, const Samples& s, Figure::Role role, double goal) {
    report.add(timed_figure(std::move(name), role, s, floor, goal, "per user", expected_users));
  };
  add("floor: ldapsearch -E pr=500/noprompt", floor, Figure::Role::Floor, 0.0);
  add("read_directory (read + snapshot stored)", command, Figure::Role::Goal, kReadGoal);
  add("provider read alone (read_users)", provider_read, Figure::Role::Info, 0.0);
  report.note(fmt::format("read: {} users over StartTLS, pages of 500; goal read_directory <= {:.1f}x ldapsearch",
                          expected_users, kReadGoal));
  report.note(fmt::format("fastest passes (ms): ldapsearch {:.1f}, read_directory {:.1f}, read_users {:.1f}",
                          floor.min() * 1e3, command.min() * 1e3, provider_read.min() * 1e3));
  return {};
}

// The LDIF of the same replacements that the run makes, and of their reversal.
std::string replacement_ldif(const json& changes, bool forward) {
  // One modify record per change, replacing the attribute with newValue going forward or oldValue
  // going back, each record closed by '-' and a blank line; a department change gives dn,
  // changetype, replace: department and department: with the value.
  std::string ldif;
  for (const json& change : changes) {
    const std::string& value = change.at(forward ? "newValue" : "oldValue").get_ref<const std::string&>();
    ldif += fmt::format("dn: {}\nchangetype: modify\nreplace: {}\n{}: {}\n-\n\n",
                        change.at("userDn").get_ref<const std::string&>(),
                        change.at("attribute").get_ref<const std::string&>(),
                        change.at("attribute").get_ref<const std::string&>(), value);
  }
  return ldif;
}

// Reads counts[field] from a run's reply and fails unless it equals the expected number, naming
// the command in the message.
Outcome<void> check_counts(const json& run, std::string_view field, std::size_t expected, std::string_view what) {
  VEXA_TRY(const json* counts, member(run, "counts"));
  VEXA_TRY(const std::uint64_t done, count_member(*counts, field));
  if (done != expected) return failure(fmt::format("{} left {} of {} changes {}", what, done, expected, field));
  return {};
}

Outcome<void> bench_apply(const fs::path& work, std::size_t rounds, const Scale& scale, Report& report) {
  // The plan below must preview exactly this many changes, or the benchmark stops before any
  // timing.
  const std::size_t expected_changes = scale.ldap_changes;
  VEXA_TRY(const std::unique_ptr<Servers> servers, Servers::start(scale.ldap_apply_users));
  VEXA_TRY(const ToolSession tool, tool_session(*servers, work));
  VEXA_TRY(const std::unique_ptr<BenchHost> host, signed_in_host(*servers, work / "apply-data"));
  VEXA_TRY(const std::string project_id, new_project(*host));
  VEXA_TRY(const json plan, host->call("create_plan", {{"projectId", project_id}, {"name", "Benchmark plan"}}));
  VEXA_TRY(const std::string plan_id, text_member(plan, "id"));
  // The directory is read into a snapshot before the group and the preview.
  VEXA_CHECK(host->call("read_directory", {{"projectId", project_id}}));
  // One group rewriting department Marketing to Marketing and Communications, which yields the
  // changes the preview is checked against.
  VEXA_CHECK(host->call("create_group", {{"planId", plan_id},
                                         {"draft",
                                          {{"attribute", "department"},
                                           {"sourceValues", {"Marketing"}},
                                           {"targetValue", "Marketing and Communications"}}}}));
  VEXA_TRY(const json preview, host->call("preview_plan", {{"planId", plan_id}}));
  VEXA_TRY(const json* listed, member(preview, "changes"));
  const json& changes = *listed;
  if (!changes.is_array() || changes.size() != expected_changes) {
    return failure(fmt::format("the preview has {} changes", changes.size()));
  }
  // The preview's fingerprint is taken once and sent with every round's apply_plan.
  VEXA_TRY(const std::string fingerprint, text_member(preview, "fingerprint"));

  const fs::path forward = work / "forward.ldif";
  const fs::path backward = work / "backward.ldif";
  // Both LDIF files are written once from the preview, so the floor replaces exactly the values
  // apply_plan changes, and the backward file puts back the old ones.
  VEXA_CHECK(write_file(forward, replacement_ldif(changes, true)));
  VEXA_CHECK(write_file(backward, replacement_ldif(changes, false)));
  auto ldapmodify = [&](const fs::path& file) {
    std::vector<std::string> argv{"ldapmodify"};
    argv.insert(argv.end(), tool.arguments.begin(), tool.arguments.end());
    argv.push_back("-f");
    argv.push_back(file.string());
    return run_program(argv, ChildOutput::Discard, tool.environment);
  };

  Samples floor, apply;
  // Each round: forward ldapmodify timed, backward ldapmodify untimed, then apply_plan timed, then
  // rollback and a new read.
  for (std::size_t round = 0; round <= rounds; ++round) {
    VEXA_TRY(const double f, time_once([&]() -> Outcome<void> {
               VEXA_CHECK(ldapmodify(forward));
               return {};
             }));
    // Untimed, and needed so apply_plan starts from the old values the preview was built on.
    VEXA_CHECK(ldapmodify(backward));
    // Set inside the timed lambda by id_member; rollback_run needs it after the timing.
    std::int64_t run_id = 0;
    VEXA_TRY(const double a, time_once([&]() -> Outcome<void> {
               VEXA_TRY(const json run, host->call("apply_plan", {{"planId", plan_id},
                                                                  {"fingerprint", fingerprint},
                                                                  {"confirmation", "APPLY"}}));
               VEXA_CHECK(check_counts(run, "applied", expected_changes, "apply_plan"));
               VEXA_TRY(run_id, id_member(run, "id"));
               return {};
             }));
    // Back to the values of the snapshot, so that the next round applies cleanly, and a new read:
    // a snapshot read before a run's last change is not applied.
    VEXA_TRY(const json rolled_back, host->call("rollback_run", {{"runId", run_id}}));
    // The rollback must reverse every change, or the next round would not start from the
    // snapshot's values.
    VEXA_CHECK(check_counts(rolled_back, "rolledBack", expected_changes, "rollback_run"));
    VEXA_CHECK(host->call("read_directory", {{"projectId", project_id}}));
    // Round 0 is run in full, rollback and read included, but its times are dropped.
    if (round == 0) continue;
    floor.add(f);
    apply.add(a);
  }

  const auto add = [&](std::string name, const Samples& s, Figure::Role role, double goal) {
    report.add(timed_figure(std::move(name), role, s, floor, goal, "per change", expected_changes));
  };
  add("floor: one ldapmodify of the replacements", floor, Figure::Role::Floor, 0.0);
  add("apply_plan (read, modify, commit each)", apply, Figure::Role::Goal, kApplyGoal);
  report.note(fmt::format("apply: {} changes over StartTLS; goal apply_plan <= {:.1f}x ldapmodify", expected_changes,
                          kApplyGoal));
  report.note(fmt::format("fastest passes (ms): ldapmodify {:.1f}, apply_plan {:.1f}", floor.min() * 1e3,
                          apply.min() * 1e3));
  return {};
}

// Creates the work folder, reads the scale, and runs the read benchmark then the apply benchmark
// into one report; each starts its own servers and stops them before the next begins.
Outcome<void> run(const fs::path& work, std::size_t rounds) {
  std::error_code ec;
  fs::create_directories(work, ec);
  if (ec) return failure(fmt::format("cannot create {}: {}", work.string(), ec.message()));
  VEXA_TRY(const Scale scale, bench_scale());
  Report report(fmt::format("LDAP provider against slapd on loopback ({} rounds, median)", rounds), scale);
  VEXA_CHECK(bench_read(work, rounds, scale, report));
  VEXA_CHECK(bench_apply(work, rounds, scale, report));
  report.note("peak RSS is this whole process's; no goal");
  return report.print();
}

}  // namespace
}  // namespace vexa::bench

int main(int argc, char** argv) {
  return vexa::bench::bench_main(argc, argv, "vexa-bench-ldap", vexa::bench::kDefaultRounds, vexa::bench::run);
}
