// A run against the real test slapd, in process and with short request limits, while slapd stops
// answering (SIGSTOP) in the middle of it: the run ends after one time-out with the rest of its
// changes failed, a disconnect asked for meanwhile answers when the run has ended, and a redo on
// a new connection, with slapd answering again, finishes the run.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>

#include <fmt/format.h>

#include "app/commands/connection.hpp"
#include "core/ad/ldap/ldap_directory.hpp"
#include "support/app_fixture.hpp"
#include "support/directory_servers.hpp"

namespace vexa {
namespace {

using nlohmann::json;
using test::DirectoryServers;

class StalledRunTest : public test::AppFixture {
 protected:
  StalledRunTest() : servers(DirectoryServers::Options{.generated_users = 1800}) {}

  std::shared_ptr<core::ad::ldap::LdapDirectory> connect(const core::ad::ldap::TimeLimits& limits) {
    auto connected = core::ad::ldap::ldap_connect(
        "localhost", std::nullopt,
        core::ad::ldap::ExplicitCredentials{servers.value("USER_DN"),
                                            core::model::SecretText(std::string(servers.value("USER_PASSWORD")))},
        servers.ldaps_port(), core::model::Transport::Ldaps, servers.ca_file(), limits);
    if (!connected) throw std::runtime_error(connected.error().text());
    return std::move(*connected);
  }

  // The progress reported so far for the run being applied.
  std::size_t done() {
    std::size_t most = 0;
    for (const auto& [event, payload] : host.events()) {
      if (event == "run-progress") most = std::max(most, payload["done"].get<std::size_t>());
    }
    return most;
  }

  DirectoryServers servers;
};

TEST_F(StalledRunTest, ARunEndsAfterOneTimeOutAndARedoOnANewConnectionFinishesIt) {
  core::ad::ldap::TimeLimits limits;
  limits.request = std::chrono::milliseconds(500);
  app::commands::replace_connection(state(), connect(limits));
  const json project = ok("create_project", {{"name", "Corp"}, {"connection", profile()}});
  const json plan = ok("create_plan", {{"projectId", project["id"]}, {"name", "Departments"}});
  ok("read_directory", {{"projectId", project["id"]}});
  ok("create_group", {{"planId", plan["id"]},
                      {"draft", {{"attribute", "department"}, {"sourceValues", {"sales"}}, {"targetValue", "Sales"}}}});
  const json planned = ok("preview_plan", {{"planId", plan["id"]}});
  const std::size_t total = planned["summary"]["totalChanges"];
  ASSERT_EQ(total, 301u);  // Bob and every sixth generated user

  auto apply = host.start("apply_plan",
                          {{"planId", plan["id"]}, {"fingerprint", planned["fingerprint"]}, {"confirmation", "APPLY"}});
  while (done() < 10) {
    ASSERT_EQ(apply.wait_for(std::chrono::milliseconds(1)), std::future_status::timeout) << "the run ended unpaused";
  }
  test::PausedSlapd paused(servers);

  // The disconnect answers once the run has ended: by then every change is recorded and the
  // run's finish time is set.
  const test::CallResult disconnected = host.call("disconnect_directory");
  EXPECT_TRUE(disconnected.ok);
  EXPECT_EQ(disconnected.value, nullptr);
  const json runs = ok("list_runs", {{"projectId", project["id"]}});
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_FALSE(runs[0]["finishedAt"].is_null()) << runs[0];
  EXPECT_EQ(runs[0]["counts"]["pending"], 0) << runs[0];
  EXPECT_EQ(ok("connection_status"), nullptr);
  const test::CallResult stopped = apply.get();
  ASSERT_TRUE(stopped.ok) << stopped.text;
  const std::int64_t run_id = stopped.value["id"];
  EXPECT_EQ(stopped.value["status"], "partiallyApplied");

  // The changes made before the pause, then the one whose request ran out of time, then the rest,
  // each failed at once on the ended connection.
  const json changes = ok("run_details", {{"runId", run_id}})["changes"];
  ASSERT_EQ(changes.size(), total);
  std::size_t first_failed = 0;
  while (first_failed < total && changes[first_failed]["state"] == "applied") ++first_failed;
  ASSERT_GE(first_failed, 10u);
  ASSERT_LT(first_failed, total);
  const json& timed_out = changes[first_failed];
  EXPECT_EQ(timed_out["state"], "failed");
  EXPECT_NE(timed_out["message"].get<std::string>().find("timeout: deadline has elapsed"), std::string::npos)
      << timed_out;
  // Timed out in its read, or in its modification, whose outcome is then unknown: said once.
  EXPECT_TRUE(timed_out["message"] == "Directory error: timeout: deadline has elapsed" ||
              timed_out["message"] ==
                  "timeout: deadline has elapsed. The outcome is unknown: the directory may have applied this change.")
      << timed_out;
  const std::string ended = "Directory error: op send error: the connection was closed after a request timed out";
  std::size_t waited = 0;
  for (std::size_t i = first_failed + 1; i < total; ++i) {
    EXPECT_EQ(changes[i]["state"], "failed") << changes[i];
    if (changes[i]["message"] != ended) ++waited;
  }
  EXPECT_EQ(waited, 0u) << "changes after the first time-out that did not fail at once";

  // slapd answers again; a redo on a new connection carries out the rest. The change in flight at
  // the pause may have been carried out by slapd when it went on: the redo finds it in effect and
  // records it as applied, with one audit entry, instead of taking it for someone else's edit.
  paused.resume();
  app::commands::replace_connection(state(), connect(limits));
  const test::CallResult redone = host.call("redo_run", {{"runId", run_id}});
  ASSERT_TRUE(redone.ok) << redone.text;
  EXPECT_FALSE(redone.value["finishedAt"].is_null());
  const json after = ok("run_details", {{"runId", run_id}})["changes"];
  const auto look = connect({});
  for (std::size_t i = 0; i < total; ++i) {
    const std::string dn = after[i]["userDn"];
    EXPECT_EQ(after[i]["state"], "applied") << after[i];
    const auto values = look->read_values(dn, "department");
    ASSERT_TRUE(values) << values.error().text();
    EXPECT_EQ(*values, std::vector<std::string>{"Sales"}) << dn;
  }
  std::map<std::int64_t, int> successes;
  for (const json& entry : ok("audit_log", {{"projectId", project["id"]}, {"runId", run_id}})) {
    if (entry["result"] == "success") ++successes[entry["changeId"]];
  }
  EXPECT_EQ(successes.size(), total);
  for (const auto& [change, count] : successes) EXPECT_EQ(count, 1) << "change " << change;
}

}  // namespace
}  // namespace vexa
