// A run against the real test slapd, in process and with short request limits, while slapd stops
// answering (SIGSTOP) in the middle of it. The request that runs out of time ends the provider's
// connection: the run stops there instead of recording every change after it as failed, the
// connection status says that the connection was lost, every command that needs the directory
// refuses at once until a new sign-in, a disconnect asked for meanwhile answers when the run has
// stopped, and a redo on a new connection, with slapd answering again, finishes the run.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>

#include <fmt/format.h>

#include "app/commands/connection.hpp"
#include "core/ad/ldap/ldap_directory.hpp"
#include "core/model/json_text.hpp"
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

  // A plan of 301 changes (Bob and every sixth generated user: sales to Sales) on a fresh read,
  // over a connection whose requests wait at most half a second; returns the preview.
  json planned_over_short_limits() {
    core::ad::ldap::TimeLimits limits;
    limits.request = std::chrono::milliseconds(500);
    provider = connect(limits);
    app::commands::replace_connection(state(), provider);
    project = ok("create_project", {{"name", "Corp"}, {"connection", profile()}});
    plan = ok("create_plan", {{"projectId", project["id"]}, {"name", "Departments"}});
    ok("read_directory", {{"projectId", project["id"]}});
    ok("create_group", {{"planId", plan["id"]},
                        {"draft", {{"attribute", "department"}, {"sourceValues", {"sales"}}, {"targetValue", "Sales"}}}});
    return ok("preview_plan", {{"planId", plan["id"]}});
  }

  std::future<test::CallResult> start_apply(const json& planned) {
    return host.start("apply_plan",
                      {{"planId", plan["id"]}, {"fingerprint", planned["fingerprint"]}, {"confirmation", "APPLY"}});
  }

  // Waits until ten changes are done, then stops slapd.
  std::unique_ptr<test::PausedSlapd> pause_after_ten(std::future<test::CallResult>& apply) {
    while (done() < 10) {
      if (apply.wait_for(std::chrono::milliseconds(1)) != std::future_status::timeout) {
        ADD_FAILURE() << "the run ended unpaused";
        return nullptr;
      }
    }
    return std::make_unique<test::PausedSlapd>(servers);
  }

  DirectoryServers servers;
  std::shared_ptr<core::ad::ldap::LdapDirectory> provider;
  json project, plan;
};

TEST_F(StalledRunTest, ARunStopsWhereATimeOutEndedItsConnectionAndARedoOnANewConnectionFinishesIt) {
  const json planned = planned_over_short_limits();
  const std::size_t total = planned["summary"]["totalChanges"];
  ASSERT_EQ(total, 301u);
  auto apply = start_apply(planned);
  auto paused = pause_after_ten(apply);
  ASSERT_TRUE(paused);

  // The apply stops at the change whose request ran out of time, and says so.
  const test::CallResult stopped = apply.get();
  ASSERT_FALSE(stopped.ok) << stopped.text;
  const json changes = ok("run_details", {{"runId", ok("list_runs", {{"projectId", project["id"]}})[0]["id"]}})["changes"];
  ASSERT_EQ(changes.size(), total);
  // The changes before the pause are applied. The request that ran out of time was either the
  // modification of the next change, which is then failed (the directory may have carried it out)
  // and noted for the next execution to settle, or the read before it, which changed nothing and
  // leaves the change pending. Every change after it is pending, untouched.
  std::size_t executed = 0;
  while (executed < total && changes[executed]["state"] == "applied") ++executed;
  ASSERT_GE(executed, 10u);
  ASSERT_LT(executed, total);
  if (changes[executed]["state"] == "failed") {
    // Said once: by the executor, whose record keeps the note.
    EXPECT_EQ(changes[executed]["message"],
              "timeout: deadline has elapsed. The outcome is unknown: the directory may have applied this change.")
        << changes[executed];
    ++executed;
  }
  const std::string lost = "Not connected to a directory: the connection to localhost was lost (a request timed out).";
  EXPECT_EQ(stopped.value,
            (json{{"code", "notConnected"},
                  {"message", fmt::format("{} The run stopped after {} of {} changes; the other {} keep their states. "
                                          "Sign in again and redo the run to continue it.",
                                          lost, executed, total, total - executed)}}));
  std::size_t not_pending = 0;
  for (std::size_t i = executed; i < total; ++i) {
    if (changes[i]["state"] != "pending" || !changes[i]["message"].is_null()) ++not_pending;
  }
  EXPECT_EQ(not_pending, 0u) << "changes after the time-out that were executed over the ended connection";
  // The pass did not come to its end: no finish time, and the run is in progress.
  const json run = ok("list_runs", {{"projectId", project["id"]}})[0];
  EXPECT_TRUE(run["finishedAt"].is_null()) << run;
  EXPECT_EQ(run["status"], "inProgress");
  EXPECT_EQ(run["counts"]["pending"], total - executed);
  std::size_t audited = 0;
  for (const json& entry : ok("audit_log", {{"projectId", project["id"]}})) audited += entry["runId"] == run["id"];
  EXPECT_EQ(audited, executed);

  // The connection status is the connection's record with why it was lost.
  json expected_status = json::parse(core::model::dump_json(to_json(provider->connection())).value());
  expected_status["lost"] = "a request timed out";
  const test::CallResult status = host.call("connection_status");
  ASSERT_TRUE(status.ok);
  EXPECT_EQ(status.value, expected_status);
  EXPECT_TRUE(status.text.ends_with(R"(,"lost":"a request timed out"})")) << status.text;

  // Until a new sign-in, every command that needs the directory refuses at once, and none starts
  // a run.
  const json refused{{"code", "notConnected"}, {"message", lost + " Sign in again."}};
  EXPECT_EQ(fails("read_directory", {{"projectId", project["id"]}}), refused);
  EXPECT_EQ(fails("redo_run", {{"runId", run["id"]}}), refused);
  EXPECT_EQ(fails("rollback_run", {{"runId", run["id"]}}), refused);
  const json again = ok("preview_plan", {{"planId", plan["id"]}});
  EXPECT_EQ(fails("apply_plan", {{"planId", plan["id"]}, {"fingerprint", again["fingerprint"]}, {"confirmation", "APPLY"}}),
            refused);
  EXPECT_EQ(ok("list_runs", {{"projectId", project["id"]}}).size(), 1u);
  EXPECT_EQ(ok("run_details", {{"runId", run["id"]}})["changes"], changes);

  // slapd answers again; a redo on a new connection carries out the rest. The change in flight at
  // the pause may have been carried out by slapd when it went on: the redo finds it in effect and
  // records it as applied, with one audit entry, instead of taking it for someone else's edit.
  paused->resume();
  app::commands::replace_connection(state(), connect({}));
  EXPECT_EQ(host.call("connection_status").value, json::parse(core::model::dump_json(to_json(
                                                                  state().current_connection.current()->connection()))
                                                                  .value()));
  const test::CallResult redone = host.call("redo_run", {{"runId", run["id"]}});
  ASSERT_TRUE(redone.ok) << redone.text;
  EXPECT_FALSE(redone.value["finishedAt"].is_null());
  EXPECT_EQ(redone.value["status"], "applied");
  const json after = ok("run_details", {{"runId", run["id"]}})["changes"];
  const auto look = connect({});
  for (std::size_t i = 0; i < total; ++i) {
    const std::string dn = after[i]["userDn"];
    EXPECT_EQ(after[i]["state"], "applied") << after[i];
    const auto values = look->read_values(dn, "department");
    ASSERT_TRUE(values) << values.error().text();
    EXPECT_EQ(*values, std::vector<std::string>{"Sales"}) << dn;
  }
  std::map<std::int64_t, int> successes;
  for (const json& entry : ok("audit_log", {{"projectId", project["id"]}, {"runId", run["id"]}})) {
    if (entry["result"] == "success") ++successes[entry["changeId"]];
  }
  EXPECT_EQ(successes.size(), total);
  for (const auto& [change, count] : successes) EXPECT_EQ(count, 1) << "change " << change;
}

// A disconnect asked for while the run waits on the stopped server answers once the run has
// stopped; by then the run's record is final and the connection is gone.
TEST_F(StalledRunTest, ADisconnectAskedForMeanwhileAnswersWhenTheRunHasStopped) {
  const json planned = planned_over_short_limits();
  auto apply = start_apply(planned);
  auto paused = pause_after_ten(apply);
  ASSERT_TRUE(paused);
  auto disconnect = host.start("disconnect_directory");

  const test::CallResult disconnected = disconnect.get();
  EXPECT_TRUE(disconnected.ok);
  EXPECT_EQ(disconnected.value, nullptr);
  const test::CallResult stopped = apply.get();
  ASSERT_FALSE(stopped.ok) << stopped.text;
  EXPECT_EQ(stopped.value["code"], "notConnected");
  const json runs = ok("list_runs", {{"projectId", project["id"]}});
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_TRUE(runs[0]["finishedAt"].is_null()) << runs[0];
  EXPECT_GT(runs[0]["counts"]["pending"], 0) << runs[0];
  EXPECT_EQ(ok("connection_status"), nullptr);
  EXPECT_EQ(fails("read_directory", {{"projectId", project["id"]}}),
            (json{{"code", "notConnected"}, {"message", "Not connected to a directory"}}));
}

}  // namespace
}  // namespace vexa
