// The whole workflow through vexa-orrin-driver against the real test slapd: sign-in, read,
// preview, apply, rollback and redo; a change by someone else between preview and apply; slapd
// gone in the middle of a run; the driver killed in the middle of a run.

#include <gtest/gtest.h>

#include <map>
#include <memory>

#include <fmt/format.h>

#include "core/ad/ldap/ldap_directory.hpp"
#include "support/directory_servers.hpp"
#include "support/driver_process.hpp"
#include "support/temp_dir.hpp"

namespace vexa {
namespace {

using nlohmann::json;
using test::DirectoryServers;
using test::DriverProcess;

constexpr const char* kServerName = "dc1.corp.example.test";

// One data folder and one slapd; drivers come and go.
class SlapdRun {
 public:
  explicit SlapdRun(unsigned generated_users) : servers_(DirectoryServers::Options{.generated_users = generated_users}) {
    start_driver();
  }

  DirectoryServers& servers() { return servers_; }
  DriverProcess& driver() { return *driver_; }

  // A driver on the same data folder; the old one, if any, is killed (SIGKILL).
  void start_driver() {
    driver_.reset();
    std::map<std::string, std::string> env = servers_.client_environment();
    const char* asan = std::getenv("ASAN_OPTIONS");
    env["ASAN_OPTIONS"] = std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
    driver_ = std::make_unique<DriverProcess>(home_.path(), env,
                                              std::vector<std::string>{"--extra-ca", servers_.ca_file().string()});
  }
  void kill_driver() { driver_.reset(); }

  json value(const std::string& cmd, const json& args = json::object()) {
    const json answer = driver_->call(cmd, args);
    EXPECT_TRUE(answer.value("ok", false)) << cmd << ": " << answer;
    return answer.value("value", json());
  }

  // connect_directory with a password over StartTLS, by the controller's DNS name.
  json connect() {
    return value("connect_directory", {{"request",
                                        {{"server", kServerName},
                                         {"port", servers_.ldap_port()},
                                         {"transport", "startTls"},
                                         {"authMethod", "explicitCredentials"},
                                         {"domain", ""},
                                         {"username", servers_.value("USER_DN")},
                                         {"password", servers_.value("USER_PASSWORD")}}}});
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

  json apply_request(const json& preview) const {
    return {{"planId", plan_}, {"fingerprint", preview["fingerprint"]}, {"confirmation", "APPLY"}};
  }

  // Sends apply_plan and reads until `done` changes have been reported; then `interrupt` runs.
  // Returns the request's id.
  template <class Interrupt>
  long apply_until(const json& preview, std::size_t done, Interrupt interrupt) {
    const long id = 9000;
    driver_->send_line(json{{"id", id}, {"cmd", "apply_plan"}, {"args", apply_request(preview)}}.dump());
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

  // The answer with this id, reading past events.
  json answer(long id) {
    while (true) {
      const auto line = driver_->read_line();
      if (!line) return json();
      const json message = json::parse(*line);
      if (message.value("id", -1L) == id) return message;
    }
  }

  // The run is finished and no change was applied twice: each change has at most one successful
  // apply or redo in the audit log, and all but at most one are applied. The exception is the
  // change that was in flight when the run was cut off: the directory may have carried it out
  // without anyone recording it, and the redo then finds the value to replace gone and records a
  // conflict instead of writing again.
  void expect_finished_without_double_writes(const json& run_id, std::size_t changes) {
    const json details = value("run_details", {{"runId", run_id}});
    EXPECT_FALSE(details["summary"]["finishedAt"].is_null()) << details["summary"];
    const json audit = value("audit_log", {{"projectId", project_}, {"runId", run_id}, {"limit", 100000}});
    std::map<std::int64_t, int> successes;
    for (const json& entry : audit) {
      if (entry["result"] == "success") ++successes[entry["changeId"].get<std::int64_t>()];
    }
    for (const auto& [change, count] : successes) EXPECT_EQ(count, 1) << "change " << change;
    std::size_t applied = 0;
    for (const json& change : details["changes"]) {
      if (change["state"] == "applied") {
        ++applied;
      } else {
        EXPECT_EQ(change["state"], "conflict") << change;
      }
    }
    EXPECT_EQ(successes.size(), applied);
    EXPECT_GE(applied + 1, changes);
    EXPECT_EQ(details["changes"].size(), changes);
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

TEST(LdapRun, SlapdGoneInTheMiddleOfARunLeavesTheRestFailedForRedo) {
  SlapdRun run(1800);
  run.connect();
  run.prepare();
  const json planned = run.preview();
  const std::size_t total = planned["summary"]["totalChanges"];
  ASSERT_EQ(total, 301u);  // Bob and every sixth generated user

  const long id = run.apply_until(planned, 10, [&] { run.servers().kill_slapd(); });
  const json stopped = run.answer(id);
  ASSERT_TRUE(stopped["ok"]) << stopped;
  const json counts = stopped["value"]["counts"];
  EXPECT_GE(counts["applied"].get<std::size_t>(), 10u);
  EXPECT_GT(counts["failed"].get<std::size_t>(), 0u);
  EXPECT_EQ(counts["applied"].get<std::size_t>() + counts["failed"].get<std::size_t>(), total);

  // With slapd back and a new sign-in, redo carries out the rest.
  run.servers().start_slapd();
  run.connect();
  run.value("redo_run", {{"runId", stopped["value"]["id"]}});
  run.expect_finished_without_double_writes(stopped["value"]["id"], total);
  run.value("read_directory", {{"projectId", run.project_}});
  EXPECT_EQ(run.preview()["summary"]["totalChanges"], 0);
}

TEST(LdapRun, ADriverKilledInTheMiddleOfARunIsFinishedByRedo) {
  SlapdRun run(1800);
  run.connect();
  run.prepare();
  const json planned = run.preview();
  const std::size_t total = planned["summary"]["totalChanges"];
  ASSERT_EQ(total, 301u);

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

}  // namespace
}  // namespace vexa
