#include <gtest/gtest.h>

#include "app/commands/connection.hpp"
#include "core/ad/demo_data.hpp"
#include "core/ad/mock/mock_directory.hpp"
#include "support/app_fixture.hpp"
#include "support/driver_process.hpp"

namespace vexa {
namespace {

using nlohmann::json;

// A project on the demo directory, read once, with one plan.
class RunCommandsTest : public test::AppFixture {
 protected:
  RunCommandsTest() {
    ok("connect_demo");
    project_id = ok("create_project", {{"name", "P"}, {"connection", profile()}})["id"];
    plan_id = ok("create_plan", {{"projectId", project_id}, {"name", "Plan"}})["id"];
    ok("read_directory", {{"projectId", project_id}});
  }
  void group(const std::string& attribute, std::vector<std::string> values, const std::string& target) {
    ok("create_group", {{"planId", plan_id},
                        {"draft", {{"attribute", attribute}, {"sourceValues", values}, {"targetValue", target}}}});
  }
  json preview() { return ok("preview_plan", {{"planId", plan_id}}); }
  test::CallResult apply(const std::string& fingerprint, json confirmation = nullptr) {
    return host.call("apply_plan", {{"planId", plan_id}, {"fingerprint", fingerprint}, {"confirmation", confirmation}});
  }
  std::int64_t runs() { return static_cast<std::int64_t>(ok("list_runs", {{"projectId", project_id}}).size()); }
  std::shared_ptr<core::ad::DirectoryProvider> provider() { return state().current_connection.current(); }

  std::string project_id, plan_id;
};

json error(const char* code, const std::string& message) { return {{"code", code}, {"message", message}}; }

TEST_F(RunCommandsTest, ApplyChecksComeInTheirOrderAndLeaveNoTrace) {
  // An empty plan's preview has the empty digest; a wrong fingerprint is stale before anything else.
  EXPECT_EQ(apply("x").value, error("stalePreview", "The plan changed since the preview was generated. Review the "
                                                    "preview again before applying."));
  EXPECT_EQ(apply(preview()["fingerprint"]).value, error("validation", "Validation failed: The plan contains no changes"));

  group("department", {"Vertieb"}, "Vertrieb");  // 7 changes
  const std::string small = preview()["fingerprint"];
  group("company", {"Muster Gmbh", "MUSTER GMBH", "Muster"}, "Muster GmbH");  // 237 more
  EXPECT_EQ(apply(small).value["code"], "stalePreview");
  const json big = preview();
  ASSERT_EQ(big["summary"]["totalChanges"], 244);
  const json typed = error("validation", "Validation failed: Type APPLY to confirm 244 changes");
  EXPECT_EQ(apply(big["fingerprint"]).value, typed);
  EXPECT_EQ(apply(big["fingerprint"], "apply").value, typed);
  EXPECT_EQ(apply(big["fingerprint"], "APPLY!").value, typed);
  EXPECT_EQ(runs(), 0);

  // Another directory: the guard refuses, and nothing is written.
  ok("disconnect_directory");
  EXPECT_EQ(apply(big["fingerprint"], "APPLY").value, error("notConnected", "Not connected to a directory"));
  EXPECT_EQ(runs(), 0);

  ok("connect_demo");
  const test::CallResult done = apply(big["fingerprint"], " \u00a0APPLY\t");
  ASSERT_TRUE(done.ok) << done.text;
  EXPECT_EQ(done.value["status"], "applied");
  EXPECT_EQ(done.value["counts"]["applied"], 244);
  EXPECT_EQ(runs(), 1);
}

TEST_F(RunCommandsTest, ApplyRollbackRedoChangeTheDirectoryAndReportProgress) {
  group("department", {"Vertieb"}, "Vertrieb");
  const json planned = preview();
  ASSERT_EQ(planned["summary"]["totalChanges"], 7);
  const std::string dn = planned["changes"][0]["userDn"];

  const test::CallResult applied = apply(planned["fingerprint"]);  // 7 changes: no typing needed
  ASSERT_TRUE(applied.ok) << applied.text;
  const std::int64_t run_id = applied.value["id"];
  EXPECT_EQ(*provider()->read_values(dn, "department"), std::vector<std::string>{"Vertrieb"});

  auto events = host.events();
  ASSERT_EQ(events.size(), 8u);
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].first, "run-progress");
    EXPECT_EQ(events[i].second, (json{{"runId", run_id}, {"action", "apply"}, {"done", i}, {"total", 7}}));
  }

  const json details = ok("run_details", {{"runId", run_id}});
  EXPECT_EQ(details["summary"], applied.value);
  ASSERT_EQ(details["changes"].size(), 7u);
  EXPECT_EQ(ok("audit_log", {{"projectId", project_id}}).size(), 7u);
  EXPECT_EQ(ok("audit_log", {{"projectId", project_id}, {"limit", 0}}), json::array());
  EXPECT_EQ(ok("audit_log", {{"projectId", project_id}, {"runId", run_id + 1}}), json::array());
  EXPECT_EQ(ok("audit_log", {{"projectId", "other"}}), json::array());

  // A third party changes one value between apply and rollback: that change is a conflict.
  const std::string edited = details["changes"][3]["userDn"];
  ASSERT_TRUE(provider()->modify(edited, "department", "Vertrieb", "Sales").is_applied());
  const test::CallResult rolled = host.call("rollback_run", {{"runId", run_id}});
  ASSERT_TRUE(rolled.ok) << rolled.text;
  EXPECT_EQ(rolled.value["counts"]["rolledBack"], 6);
  EXPECT_EQ(rolled.value["counts"]["rollbackConflict"], 1);
  EXPECT_EQ(rolled.value["status"], "partiallyRolledBack");
  EXPECT_EQ(*provider()->read_values(dn, "department"), std::vector<std::string>{"Vertieb"});
  EXPECT_EQ(*provider()->read_values(edited, "department"), std::vector<std::string>{"Sales"});
  // The rollback undid the newest change first.
  const json audit = ok("audit_log", {{"projectId", project_id}, {"runId", run_id}});
  EXPECT_EQ(audit[6]["action"], "rollback");
  EXPECT_EQ(audit[6]["changeId"], details["changes"][6]["id"]);

  const test::CallResult redone = host.call("redo_run", {{"runId", run_id}});
  ASSERT_TRUE(redone.ok) << redone.text;
  EXPECT_EQ(redone.value["counts"]["applied"], 6);
  EXPECT_EQ(*provider()->read_values(dn, "department"), std::vector<std::string>{"Vertrieb"});

  EXPECT_EQ(fails("run_details", {{"runId", 999}}), error("notFound", "Not found: run #999"));
  EXPECT_EQ(fails("rollback_run", {{"runId", 999}}), error("notFound", "Not found: run #999"));
  EXPECT_EQ(fails("run_details", {{"runId", "5"}}),
            "invalid args `runId` for command `run_details`: invalid type: string, expected i64");
}

TEST_F(RunCommandsTest, OneDirectoryOperationAtATime) {
  group("department", {"Vertieb"}, "Vertrieb");
  const std::string fingerprint = preview()["fingerprint"];
  {
    auto permit = app::OperationPermit::try_take(state());
    ASSERT_TRUE(permit);
    const json busy = error("busy", "Another directory operation is still running");
    EXPECT_EQ(apply(fingerprint).value, busy);
    EXPECT_EQ(fails("rollback_run", {{"runId", 1}}), busy);
    EXPECT_EQ(fails("redo_run", {{"runId", 1}}), busy);
    EXPECT_EQ(runs(), 0);
  }
  // Every rejection released the permit.
  EXPECT_EQ(apply("stale").value["code"], "stalePreview");
  EXPECT_TRUE(apply(fingerprint).ok);
  EXPECT_TRUE(app::OperationPermit::try_take(state()));
}

TEST_F(RunCommandsTest, ASnapshotReadBeforeARunChangedTheDirectoryIsNotAppliedAgain) {
  group("department", {"Vertieb"}, "Vertrieb");
  const json before = preview();
  EXPECT_EQ(before["snapshot"]["outdated"], false);
  ASSERT_TRUE(apply(before["fingerprint"]).ok);

  // The page that forgot the run offers the same preview again: it is the same plan on the same
  // snapshot, so its fingerprint still matches, but the snapshot no longer shows the directory.
  const json again = preview();
  EXPECT_EQ(again["fingerprint"], before["fingerprint"]);
  EXPECT_EQ(again["snapshot"]["outdated"], true);
  EXPECT_EQ(ok("latest_snapshot", {{"projectId", project_id}})["outdated"], true);
  const json outdated = error("validation", "Validation failed: The directory was changed by a run after this snapshot "
                                            "was read. Read the directory again before applying.");
  EXPECT_EQ(apply(again["fingerprint"]).value, outdated);
  EXPECT_EQ(runs(), 1);

  // A read after the run is never refused; a rollback after it outdates it again.
  EXPECT_EQ(ok("read_directory", {{"projectId", project_id}})["outdated"], false);
  EXPECT_EQ(preview()["snapshot"]["outdated"], false);
  EXPECT_EQ(preview()["summary"]["totalChanges"], 0);
  ASSERT_TRUE(host.call("rollback_run", {{"runId", 1}}).ok);
  const json after_rollback = preview();
  EXPECT_EQ(after_rollback["snapshot"]["outdated"], true);
  EXPECT_EQ(apply(after_rollback["fingerprint"]).value, outdated);
  EXPECT_EQ(ok("read_directory", {{"projectId", project_id}})["outdated"], false);
  const json fresh = preview();
  EXPECT_EQ(fresh["summary"]["totalChanges"], 7);
  EXPECT_TRUE(apply(fresh["fingerprint"]).ok);
  EXPECT_EQ(runs(), 2);
}

TEST_F(RunCommandsTest, ADemoSnapshotIsNotAppliedToAnotherDirectory) {
  group("department", {"Vertieb"}, "Vertrieb");
  const std::string fingerprint = preview()["fingerprint"];
  // Connected to a directory of another domain: a fresh demo directory under another name.
  core::ad::Connection other = provider()->connection();
  other.domain = "OTHER.TEST";
  auto users = core::ad::generate_demo_users();
  app::commands::replace_connection(state(), std::make_shared<core::ad::mock::MockDirectory>(other, std::move(users)));
  EXPECT_EQ(apply(fingerprint).value,
            error("validation", "Validation failed: This data belongs to '" + preview()["snapshot"]["domain"].get<std::string>() +
                                    "' but the current connection is 'OTHER.TEST'. Connect to the matching directory."));
  EXPECT_EQ(runs(), 0);
}

TEST(RunDriverTest, TheWholeWorkflowOfANewUser) {
  test::TempDir home;
  test::DriverProcess driver(home.path());
  auto value = [&](const std::string& cmd, const json& args) {
    const json answer = driver.call(cmd, args);
    EXPECT_TRUE(answer["ok"]) << cmd << ": " << answer;
    return answer["value"];
  };
  value("connect_demo", json::object());
  const std::string project = value("create_project", {{"name", "Demo"},
                                                       {"connection", {{"server", ""}, {"domain", ""}, {"username", ""}}}})["id"];
  const std::string plan = value("create_plan", {{"projectId", project}, {"name", "Cleanup"}})["id"];
  value("read_directory", {{"projectId", project}});
  value("create_group", {{"planId", plan},
                         {"draft", {{"attribute", "company"}, {"sourceValues", {"Muster Gmbh", "MUSTER GMBH", "Muster"}},
                                    {"targetValue", "Muster GmbH"}}}});
  value("create_group", {{"planId", plan},
                         {"draft", {{"attribute", "department"}, {"sourceValues", {"Vertieb"}}, {"targetValue", "Vertrieb"}}}});
  const json preview = value("preview_plan", {{"planId", plan}});
  ASSERT_EQ(preview["summary"]["totalChanges"], 244);

  const json untyped = driver.call("apply_plan", {{"planId", plan}, {"fingerprint", preview["fingerprint"]}});
  EXPECT_EQ(untyped["error"]["message"], "Validation failed: Type APPLY to confirm 244 changes");

  driver.others().clear();
  const json run = value("apply_plan", {{"planId", plan}, {"fingerprint", preview["fingerprint"]}, {"confirmation", "APPLY"}});
  EXPECT_EQ(run["status"], "applied");
  EXPECT_EQ(run["counts"]["total"], 244);
  std::vector<json> progress;
  for (const json& line : driver.others()) {
    if (line.value("event", "") == "run-progress") progress.push_back(line["payload"]);
  }
  ASSERT_EQ(progress.size(), 245u);
  for (std::size_t i = 0; i < progress.size(); ++i) {
    EXPECT_EQ(progress[i], (json{{"runId", run["id"]}, {"action", "apply"}, {"done", i}, {"total", 244}}));
  }
  EXPECT_EQ(value("audit_log", {{"projectId", project}, {"runId", run["id"]}}).size(), 244u);

  // The directory holds the new values: a new read shows them.
  auto companies = [&](const json& values) {
    return value("users_with_values", {{"projectId", project}, {"attribute", "company"}, {"values", values}}).size();
  };
  const std::size_t with_target_before = 0;
  value("read_directory", {{"projectId", project}});
  EXPECT_EQ(companies({"Muster Gmbh", "MUSTER GMBH", "Muster"}), with_target_before);
  const std::size_t with_target = companies({"Muster GmbH"});
  EXPECT_GE(with_target, 237u);
  EXPECT_EQ(value("preview_plan", {{"planId", plan}})["summary"]["totalChanges"], 0);

  const json rolled = value("rollback_run", {{"runId", run["id"]}});
  EXPECT_EQ(rolled["status"], "rolledBack");
  value("read_directory", {{"projectId", project}});
  EXPECT_EQ(companies({"Muster Gmbh", "MUSTER GMBH", "Muster"}), 237u);
  EXPECT_EQ(companies({"Muster GmbH"}), with_target - 237);

  const json redone = value("redo_run", {{"runId", run["id"]}});
  EXPECT_EQ(redone["status"], "applied");
  value("read_directory", {{"projectId", project}});
  EXPECT_EQ(companies({"Muster GmbH"}), with_target);
  EXPECT_EQ(value("list_runs", {{"projectId", project}}).size(), 1u);
  EXPECT_EQ(driver.finish(), 0);
}

}  // namespace
}  // namespace vexa
