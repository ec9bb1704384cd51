/*
 * Tests the commands that apply a normalization plan to a directory, roll a run back and redo it.
 * Calls go through an in-process host fixture and through a separate driver process that speaks
 * JSON lines. The fixture sets up a demo connection, a project, a plan and one directory read.
 * Each test then adds groups, takes a preview, and passes the preview's fingerprint, plus a typed
 * confirmation where needed, to apply_plan. The checks cover the order in which refusals come,
 * that a refused command writes no run, and the progress events, audit entries and directory
 * values a run leaves. The driver tests also cover restarts, a clock set ahead and a process
 * killed mid-run.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>

#include "app/commands/connection.hpp"
#include "core/ad/demo_data.hpp"
#include "core/ad/mock/mock_directory.hpp"
#include "core/model/ids.hpp"
#include "core/storage/queries.hpp"
#include "core/storage/schema.hpp"
#include "support/app_fixture.hpp"
#include "support/driver_process.hpp"

namespace vexa {
namespace {

using nlohmann::json;

// A project on the demo directory, read once, with one plan.
class RunCommandsTest : public test::AppFixture {
 protected:
  // The order matters: a project needs the demo connection to read from, and the read must come
  // after the project exists. Each test therefore starts with one snapshot and an empty plan.
  RunCommandsTest() {
    ok("connect_demo");
    project_id = ok("create_project", {{"name", "P"}, {"connection", profile()}})["id"];
    plan_id = ok("create_plan", {{"projectId", project_id}, {"name", "Plan"}})["id"];
    ok("read_directory", {{"projectId", project_id}});
  }
  // Adds a group to the fixture's plan that maps the listed source values of one attribute to the
  // target value.
  void group(const std::string& attribute, std::vector<std::string> values, const std::string& target) {
    ok("create_group", {{"planId", plan_id},
                        {"draft", {{"attribute", attribute}, {"sourceValues", values}, {"targetValue", target}}}});
  }
  json preview() { return ok("preview_plan", {{"planId", plan_id}}); }
  // Goes through host.call, not ok, so refusals come back as values the test can compare. When no
  // confirmation is given it is sent as JSON null.
  test::CallResult apply(const std::string& fingerprint, json confirmation = nullptr) {
    return host.call("apply_plan", {{"planId", plan_id}, {"fingerprint", fingerprint}, {"confirmation", confirmation}});
  }
  // The number of runs recorded for the project, which tests use to show that a refused apply
  // wrote nothing.
  std::int64_t runs() { return static_cast<std::int64_t>(ok("list_runs", {{"projectId", project_id}}).size()); }
  // The directory provider the app is connected to now, used to read and change values directly,
  // outside the commands.
  std::shared_ptr<core::ad::DirectoryProvider> provider() { return state().current_connection.current(); }

  std::string project_id, plan_id;
};

// Builds the {code, message} object that refused commands are compared with.
json error(const char* code, const std::string& message) { return {{"code", code}, {"message", message}}; }

// Shows the refusals in the order they are checked: a stale fingerprint, then an empty plan, then
// the typed confirmation, then the connection. Every refusal leaves the run count at 0.
TEST_F(RunCommandsTest, ApplyChecksComeInTheirOrderAndLeaveNoTrace) {
  // An empty plan's preview has the empty digest; a wrong fingerprint is stale before anything else.
  EXPECT_EQ(apply("x").value, error("stalePreview", "The plan changed since the preview was generated. Review the "
                                                    "preview again before applying."));
  // The fingerprint of the current preview passes the stale check, so the empty plan is the next
  // thing refused.
  EXPECT_EQ(apply(preview()["fingerprint"]).value, error("validation", "Validation failed: The plan contains no changes"));

  // With 7 changes the small fingerprint is taken; adding 237 more makes it stale, and the new
  // preview has 7 + 237 = 244 changes.
  group("department", {"Vertieb"}, "Vertrieb");  // 7 changes
  const std::string small = preview()["fingerprint"];
  group("company", {"Muster Gmbh", "MUSTER GMBH", "Muster"}, "Muster GmbH");  // 237 more
  EXPECT_EQ(apply(small).value["code"], "stalePreview");
  const json big = preview();
  ASSERT_EQ(big["summary"]["totalChanges"], 244);
  // At 244 changes, apply asks for the word APPLY. A missing confirmation, the lower-case word and
  // the word with a trailing character all get this same refusal.
  const json typed = error("validation", "Validation failed: Type APPLY to confirm 244 changes");
  EXPECT_EQ(apply(big["fingerprint"]).value, typed);
  EXPECT_EQ(apply(big["fingerprint"], "apply").value, typed);
  EXPECT_EQ(apply(big["fingerprint"], "APPLY!").value, typed);
  EXPECT_EQ(runs(), 0);

  // Another directory: the guard refuses, and nothing is written.
  ok("disconnect_directory");
  // Even with a correct fingerprint and confirmation, apply is refused when no directory is
  // connected, and no run is written.
  EXPECT_EQ(apply(big["fingerprint"], "APPLY").value, error("notConnected", "Not connected to a directory"));
  EXPECT_EQ(runs(), 0);

  ok("connect_demo");
  // A confirmation wrapped in a space, a no-break space and a tab is accepted, so whitespace
  // around the word is trimmed before it is compared.
  const test::CallResult done = apply(big["fingerprint"], " \u00a0APPLY\t");
  ASSERT_TRUE(done.ok) << done.text;
  EXPECT_EQ(done.value["status"], "applied");
  EXPECT_EQ(done.value["counts"]["applied"], 244);
  EXPECT_EQ(runs(), 1);
}

// A run with 7 changes changes the directory, sends one progress event before each change and one
// after the last, and is recorded in run details and the audit log. It can then be rolled back,
// with one conflict, and redone.
TEST_F(RunCommandsTest, ApplyRollbackRedoChangeTheDirectoryAndReportProgress) {
  group("department", {"Vertieb"}, "Vertrieb");
  const json planned = preview();
  ASSERT_EQ(planned["summary"]["totalChanges"], 7);
  const std::string dn = planned["changes"][0]["userDn"];

  // The run's id from the apply result is used below for the progress events, the details, the
  // audit queries and the rollback.
  const test::CallResult applied = apply(planned["fingerprint"]);  // 7 changes: no typing needed
  ASSERT_TRUE(applied.ok) << applied.text;
  const std::int64_t run_id = applied.value["id"];
  EXPECT_EQ(*provider()->read_values(dn, "department"), std::vector<std::string>{"Vertrieb"});

  auto events = host.events();
  // Seven changes give eight events, with done counting 0 through 7 against a total of 7.
  ASSERT_EQ(events.size(), 8u);
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].first, "run-progress");
    EXPECT_EQ(events[i].second, (json{{"runId", run_id}, {"action", "apply"}, {"done", i}, {"total", 7}}));
  }

  const json details = ok("run_details", {{"runId", run_id}});
  // The summary in run details must equal the result apply returned, field for field.
  EXPECT_EQ(details["summary"], applied.value);
  ASSERT_EQ(details["changes"].size(), 7u);
  EXPECT_EQ(ok("audit_log", {{"projectId", project_id}}).size(), 7u);
  // A limit of 0, a run id with no run, and an unknown project id each give an empty list, not an
  // error.
  EXPECT_EQ(ok("audit_log", {{"projectId", project_id}, {"limit", 0}}), json::array());
  EXPECT_EQ(ok("audit_log", {{"projectId", project_id}, {"runId", run_id + 1}}), json::array());
  EXPECT_EQ(ok("audit_log", {{"projectId", "other"}}), json::array());

  // A third party changes one value between apply and rollback: that change is a conflict.
  const std::string edited = details["changes"][3]["userDn"];
  // The change at index 3 is moved on from Vertrieb to Sales behind the app's back. The rollback
  // then finds a value other than the one it wrote, counts a conflict there and leaves Sales in
  // place.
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

  // The redo applies the 6 changes that were rolled back; the conflicting one stays at Sales.
  const test::CallResult redone = host.call("redo_run", {{"runId", run_id}});
  ASSERT_TRUE(redone.ok) << redone.text;
  EXPECT_EQ(redone.value["counts"]["applied"], 6);
  EXPECT_EQ(*provider()->read_values(dn, "department"), std::vector<std::string>{"Vertrieb"});

  // An unknown run id is refused with notFound by both run_details and rollback_run.
  EXPECT_EQ(fails("run_details", {{"runId", 999}}), error("notFound", "Not found: run #999"));
  EXPECT_EQ(fails("rollback_run", {{"runId", 999}}), error("notFound", "Not found: run #999"));
  // A run id of the wrong JSON type fails while the arguments are decoded. It comes back as a
  // plain text naming the argument and the command, not as a {code, message} object.
  EXPECT_EQ(fails("run_details", {{"runId", "5"}}),
            "invalid args `runId` for command `run_details`: invalid type: string, expected i64");
}

// While a permit is held, apply, rollback and redo are each refused as busy. Once the permit is
// gone, the commands run again, which shows that their refusals did not keep a permit of their
// own.
TEST_F(RunCommandsTest, OneDirectoryOperationAtATime) {
  group("department", {"Vertieb"}, "Vertrieb");
  const std::string fingerprint = preview()["fingerprint"];
  {
    // The test takes the permit itself, as a running operation would. The permit is held until the
    // end of this block.
    auto permit = app::OperationPermit::try_take(state());
    ASSERT_TRUE(permit);
    const json busy = error("busy", "Another directory operation is still running");
    // busy comes before the stale and run-id checks: rollback and redo of run 1 are refused as
    // busy although no run exists yet.
    EXPECT_EQ(apply(fingerprint).value, busy);
    EXPECT_EQ(fails("rollback_run", {{"runId", 1}}), busy);
    EXPECT_EQ(fails("redo_run", {{"runId", 1}}), busy);
    EXPECT_EQ(runs(), 0);
  }
  // Every rejection released the permit.
  EXPECT_EQ(apply("stale").value["code"], "stalePreview");
  // A stale apply and then a successful apply both ran with the permit free. If either had kept
  // it, the try_take on the next line would fail.
  EXPECT_TRUE(apply(fingerprint).ok);
  EXPECT_TRUE(app::OperationPermit::try_take(state()));
}

// After a run, the snapshot read before it is marked outdated, and apply refuses previews built on
// it until the directory is read again. A later rollback outdates the fresh read in the same way.
TEST_F(RunCommandsTest, ASnapshotReadBeforeARunChangedTheDirectoryIsNotAppliedAgain) {
  group("department", {"Vertieb"}, "Vertrieb");
  const json before = preview();
  EXPECT_EQ(before["snapshot"]["outdated"], false);
  ASSERT_TRUE(apply(before["fingerprint"]).ok);

  // The page that forgot the run offers the same preview again: it is the same plan on the same
  // snapshot, so its fingerprint still matches, but the snapshot no longer shows the directory.
  const json again = preview();
  // The fingerprint depends on the plan and the snapshot, so a stale-fingerprint check cannot
  // catch this case. The outdated mark has to.
  EXPECT_EQ(again["fingerprint"], before["fingerprint"]);
  EXPECT_EQ(again["snapshot"]["outdated"], true);
  EXPECT_EQ(ok("latest_snapshot", {{"projectId", project_id}})["outdated"], true);
  const json outdated = error("validation", "Validation failed: The directory was changed by a run after this snapshot "
                                            "was read. Read the directory again before applying.");
  // The outdated refusal is given even though the fingerprint matches, and the run count stays at
  // 1.
  EXPECT_EQ(apply(again["fingerprint"]).value, outdated);
  EXPECT_EQ(runs(), 1);

  // A read after the run is never refused; a rollback after it outdates it again.
  EXPECT_EQ(ok("read_directory", {{"projectId", project_id}})["outdated"], false);
  EXPECT_EQ(preview()["snapshot"]["outdated"], false);
  EXPECT_EQ(preview()["summary"]["totalChanges"], 0);
  // Run id 1 is the first run in this test's fresh database, the one applied above.
  ASSERT_TRUE(host.call("rollback_run", {{"runId", 1}}).ok);
  const json after_rollback = preview();
  EXPECT_EQ(after_rollback["snapshot"]["outdated"], true);
  EXPECT_EQ(apply(after_rollback["fingerprint"]).value, outdated);
  // After the rollback the department values are back as they were, so a new read gives the same 7
  // changes, and they apply as a second run.
  EXPECT_EQ(ok("read_directory", {{"projectId", project_id}})["outdated"], false);
  const json fresh = preview();
  EXPECT_EQ(fresh["summary"]["totalChanges"], 7);
  EXPECT_TRUE(apply(fresh["fingerprint"]).ok);
  EXPECT_EQ(runs(), 2);
}

// On an outdated snapshot, a fingerprint that does not match is reported as stale first. Only the
// fingerprint of the preview shown gets the outdated refusal, and it does so whether or not the
// typed confirmation is given.
TEST_F(RunCommandsTest, OnAnOutdatedSnapshotTheReviewedPreviewIsCheckedFirst) {
  group("department", {"Vertieb"}, "Vertrieb");
  const std::string reviewed_small = preview()["fingerprint"];
  ASSERT_TRUE(apply(reviewed_small).ok);
  group("company", {"Muster Gmbh", "MUSTER GMBH", "Muster"}, "Muster GmbH");
  const json outdated_preview = preview();
  ASSERT_EQ(outdated_preview["snapshot"]["outdated"], true);
  ASSERT_EQ(outdated_preview["summary"]["totalChanges"], 244);

  const json stale = error("stalePreview", "The plan changed since the preview was generated. Review the preview "
                                           "again before applying.");
  const json outdated = error("validation", "Validation failed: The directory was changed by a run after this snapshot "
                                            "was read. Read the directory again before applying.");
  struct Case {
    const char* name;
    std::string fingerprint;
    json confirmation;
    json refusal;
  };
  // The last case has 244 changes and no confirmation, yet the refusal is outdated, not the
  // typed-confirmation message, so the snapshot is checked before the confirmation.
  const Case cases[] = {
      {"a fingerprint of no preview", "x", "APPLY", stale},
      {"the fingerprint reviewed before the plan changed", reviewed_small, nullptr, stale},
      {"the fingerprint of the preview shown", outdated_preview["fingerprint"], "APPLY", outdated},
      {"the fingerprint shown, without the typed confirmation", outdated_preview["fingerprint"], nullptr, outdated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(apply(c.fingerprint, c.confirmation).value, c.refusal);
  }
  // Only the first run, the 7-change apply, was ever recorded.
  EXPECT_EQ(runs(), 1);
}

// After a new connect_demo, the run made on the earlier demo directory can be neither rolled back
// nor redone. Its details and audit entries stay untouched, while a run made on the new directory
// can still be rolled back and redone.
TEST_F(RunCommandsTest, ARunOfAnEarlierDemoDirectoryIsNeitherRolledBackNorRedone) {
  group("company", {"Muster Gmbh", "MUSTER GMBH", "Muster"}, "Muster GmbH");
  const json planned = preview();
  const test::CallResult applied = apply(planned["fingerprint"], "APPLY");
  ASSERT_TRUE(applied.ok) << applied.text;
  const std::int64_t run_id = applied.value["id"];
  const json details = ok("run_details", {{"runId", run_id}});
  const std::size_t audited = ok("audit_log", {{"projectId", project_id}}).size();

  // A new demo directory, as after a restart or a second connect: it never held this run's values.
  ok("connect_demo");
  const json earlier = error("validation",
                             "Validation failed: This run was made on an earlier demo directory. The demo directory "
                             "starts afresh with every connect, so the run's changes are not in the one connected now: "
                             "it cannot be rolled back or redone.");
  EXPECT_EQ(fails("rollback_run", {{"runId", run_id}}), earlier);
  EXPECT_EQ(fails("redo_run", {{"runId", run_id}}), earlier);
  // The refused rollback and redo left the run's details and the audit log as they were.
  EXPECT_EQ(ok("run_details", {{"runId", run_id}}), details);
  EXPECT_EQ(ok("audit_log", {{"projectId", project_id}}).size(), audited);

  // A run made on the demo directory connected now is rolled back and redone as usual.
  ok("read_directory", {{"projectId", project_id}});
  // The read before this apply gives a snapshot of the new directory, whose values are back to the
  // start, so the same plan finds changes again.
  const test::CallResult again = apply(preview()["fingerprint"], "APPLY");
  ASSERT_TRUE(again.ok) << again.text;
  EXPECT_EQ(ok("rollback_run", {{"runId", again.value["id"]}})["status"], "rolledBack");
  EXPECT_EQ(ok("redo_run", {{"runId", again.value["id"]}})["status"], "applied");
}

TEST_F(RunCommandsTest, ADemoSnapshotIsNotAppliedToAnotherDirectory) {
  group("department", {"Vertieb"}, "Vertrieb");
  const std::string fingerprint = preview()["fingerprint"];
  // Connected to a directory of another domain: a fresh demo directory under another name.
  core::ad::Connection other = provider()->connection();
  // A copy of the current connection with only the domain changed is paired with freshly generated
  // demo users, so only the domain differs from the snapshot.
  other.domain = "OTHER.TEST";
  auto users = core::ad::generate_demo_users();
  app::commands::replace_connection(state(), std::make_shared<core::ad::mock::MockDirectory>(other, std::move(users)));
  // Apply compares the snapshot's domain with the connected one and refuses before writing any
  // run. The message names both domains.
  EXPECT_EQ(apply(fingerprint).value,
            error("validation", "Validation failed: This data belongs to '" + preview()["snapshot"]["domain"].get<std::string>() +
                                    "' but the current connection is 'OTHER.TEST'. Connect to the matching directory."));
  EXPECT_EQ(runs(), 0);
}

// Runs the full flow in a separate driver process with its own home directory: connect, create,
// read, group, preview, apply, then check by reading again, roll back and redo, and finally a
// clean exit.
TEST(RunDriverTest, TheWholeWorkflowOfANewUser) {
  test::TempDir home;
  test::DriverProcess driver(home.path());
  // Calls a command, records a failure if the answer is not ok, and returns the answer's value
  // either way.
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

  // Called without value(), since this call must fail: at 244 changes an apply without APPLY is
  // refused.
  const json untyped = driver.call("apply_plan", {{"planId", plan}, {"fingerprint", preview["fingerprint"]}});
  EXPECT_EQ(untyped["error"]["message"], "Validation failed: Type APPLY to confirm 244 changes");

  // Lines other than answers are collected by the driver. Clearing them here leaves only the
  // events sent by this apply.
  driver.others().clear();
  const json run = value("apply_plan", {{"planId", plan}, {"fingerprint", preview["fingerprint"]}, {"confirmation", "APPLY"}});
  EXPECT_EQ(run["status"], "applied");
  EXPECT_EQ(run["counts"]["total"], 244);
  std::vector<json> progress;
  for (const json& line : driver.others()) {
    if (line.value("event", "") == "run-progress") progress.push_back(line["payload"]);
  }
  // 244 changes give 245 progress events, with done running from 0 to 244.
  ASSERT_EQ(progress.size(), 245u);
  for (std::size_t i = 0; i < progress.size(); ++i) {
    EXPECT_EQ(progress[i], (json{{"runId", run["id"]}, {"action", "apply"}, {"done", i}, {"total", 244}}));
  }
  EXPECT_EQ(value("audit_log", {{"projectId", project}, {"runId", run["id"]}}).size(), 244u);

  // The directory holds the new values: a new read shows them.
  auto companies = [&](const json& values) {
    return value("users_with_values", {{"projectId", project}, {"attribute", "company"}, {"values", values}}).size();
  };
  // After the apply and a new read, no user may still have any of the three old company values.
  const std::size_t with_target_before = 0;
  value("read_directory", {{"projectId", project}});
  EXPECT_EQ(companies({"Muster Gmbh", "MUSTER GMBH", "Muster"}), with_target_before);
  const std::size_t with_target = companies({"Muster GmbH"});
  // At least the 237 changed users now hold the target. Users who held it before are counted too,
  // which is why this is a lower bound.
  EXPECT_GE(with_target, 237u);
  EXPECT_EQ(value("preview_plan", {{"planId", plan}})["summary"]["totalChanges"], 0);

  const json rolled = value("rollback_run", {{"runId", run["id"]}});
  EXPECT_EQ(rolled["status"], "rolledBack");
  value("read_directory", {{"projectId", project}});
  EXPECT_EQ(companies({"Muster Gmbh", "MUSTER GMBH", "Muster"}), 237u);
  // The rollback gives the 237 users their old values back, so exactly 237 fewer users hold the
  // target.
  EXPECT_EQ(companies({"Muster GmbH"}), with_target - 237);

  const json redone = value("redo_run", {{"runId", run["id"]}});
  EXPECT_EQ(redone["status"], "applied");
  value("read_directory", {{"projectId", project}});
  EXPECT_EQ(companies({"Muster GmbH"}), with_target);
  EXPECT_EQ(value("list_runs", {{"projectId", project}}).size(), 1u);
  EXPECT_EQ(driver.finish(), 0);
}

// The driver's clock set an hour ahead of the true one: libfaketime preloaded, the monotonic
// clock left alone so that time limits keep their length.
std::map<std::string, std::string> clock_ahead_environment() {
  // An ASAN_OPTIONS already set is kept, and the flag is appended after a colon, so an unset
  // variable gives ":verify_asan_link_order=0".
  const char* asan = std::getenv("ASAN_OPTIONS");
  return {{"LD_PRELOAD", VEXA_LIBFAKETIME},
          {"FAKETIME", "+1h"},
          {"FAKETIME_DONT_FAKE_MONOTONIC", "1"},
          // libfaketime is loaded ahead of the sanitizer's runtime
          {"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0"}};
}

// Uses value() with defaults, so an answer without ok or value records a test failure instead of
// throwing.
json driver_value(test::DriverProcess& driver, const std::string& cmd, const json& args = json::object()) {
  const json answer = driver.call(cmd, args);
  EXPECT_EQ(answer.value("ok", false), true) << cmd << ": " << answer;
  return answer.value("value", json());
}

// A member of a member of an answer, or null when it has none.
json member_of(const json& answer, const char* outer, const char* inner) {
  // Gives null when the outer member is missing or not an object, so a malformed answer fails the
  // comparison instead of throwing.
  const json found = answer.value(outer, json());
  return found.is_object() ? found.value(inner, json()) : json();
}

// A run recorded while the program's clock ran an hour ahead, then the program started again with
// the true clock: a read after the run is not outdated and its preview applies, while the snapshot
// read before the run stays outdated. The run either finishes, or is cut off (SIGKILL) with the
// note of its next change standing.
TEST(RunDriverTest, ARunRecordedWhileTheClockRanAheadOutdatesOnlyTheReadsBeforeIt) {
  // The fake-clock library must be found at the built-in path; without it the first program would
  // not run ahead, and nothing here would be shown.
  ASSERT_TRUE(std::filesystem::exists(VEXA_LIBFAKETIME)) << "libfaketime is missing: scripts/setup installs faketime";
  const std::string outdated_text =
      "Validation failed: The directory was changed by a run after this snapshot was read. Read the directory again "
      "before applying.";
  struct Case {
    const char* name;
    std::size_t cut_off_after;  // changes reported before the SIGKILL; 0: the run finishes
  };
  // cut_off_after of 20 kills the process once a progress event with done at 20 or more arrives.
  const Case cases[] = {{"the run finished", 0}, {"the run cut off with a change noted", 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir home;
    // The database file is opened directly later, to look at what the first process left behind.
    const std::filesystem::path database = home.path() / "app.vexa.orrin" / "vexa-orrin.db";
    std::string project, plan;
    std::int64_t read_before_run = 0;
    {
      // Held through a unique_ptr so the cut-off case can destroy the process mid-run with
      // reset().
      auto ahead = std::make_unique<test::DriverProcess>(home.path(), clock_ahead_environment());
      driver_value(*ahead, "connect_demo");
      project = driver_value(*ahead, "create_project",
                             {{"name", "Demo"}, {"connection", {{"server", ""}, {"domain", ""}, {"username", ""}}}})["id"];
      plan = driver_value(*ahead, "create_plan", {{"projectId", project}, {"name", "Cleanup"}})["id"];
      // The id of the snapshot taken under the fast clock. After the restart, the plan's preview
      // must still be built on it.
      read_before_run = driver_value(*ahead, "read_directory", {{"projectId", project}})["id"];
      driver_value(*ahead, "create_group",
                   {{"planId", plan},
                    {"draft", {{"attribute", "company"}, {"sourceValues", {"Muster Gmbh", "MUSTER GMBH", "Muster"}},
                               {"targetValue", "Muster GmbH"}}}});
      const json planned = driver_value(*ahead, "preview_plan", {{"planId", plan}});
      ASSERT_EQ(planned["summary"]["totalChanges"], 237);
      const json request{{"planId", plan}, {"fingerprint", planned["fingerprint"]}, {"confirmation", "APPLY"}};
      if (c.cut_off_after == 0) {
        EXPECT_EQ(driver_value(*ahead, "apply_plan", request)["status"], "applied");
        EXPECT_EQ(ahead->finish(), 0);
      } else {
        // The request is sent raw, so the test can read the events while the run goes on instead
        // of blocking until the answer arrives.
        ahead->send_line(json{{"id", "apply"}, {"cmd", "apply_plan"}, {"args", request}}.dump());
        for (;;) {
          const std::optional<std::string> line = ahead->read_line();
          ASSERT_TRUE(line) << "the driver ended before the cut-off";
          const json message = json::parse(*line);
          ASSERT_FALSE(message.contains("id")) << "the run ended before the cut-off: " << message;
          // A line with an id is the answer to the apply, which would mean the run ended before
          // the cut-off, so the loop only ever leaves at the break.
          if (message.value("event", "") == "run-progress" && message["payload"]["done"] >= c.cut_off_after) break;
        }
        ahead.reset();  // SIGKILL
      }
    }
    {
      // What the first program left: a run stamped with its clock, and (cut off) at most the send
      // of the change that was on its way.
      auto db = core::storage::open_database(database);
      // MIN(ts) is the earliest audit stamp, and the subquery counts the sends still open. The
      // aggregate always yields one row.
      ASSERT_TRUE(db) << db.error().text();
      auto left = db->prepare("SELECT MIN(ts), (SELECT COUNT(*) FROM sends WHERE open = 1) FROM audit_log");
      ASSERT_TRUE(left && left->step().value_or(false));
      // Even the earliest stamp lies more than 30 minutes after the true now, which shows the run
      // was stamped with the clock an hour ahead.
      EXPECT_GT(left->text(0).value_or(""),
                core::format_rfc3339(std::chrono::system_clock::now() + std::chrono::minutes(30)));
      // A finished run leaves no open send. A killed run leaves at most one, for the change that
      // was on its way.
      EXPECT_LE(left->integer(1).value_or(-1), c.cut_off_after == 0 ? 0 : 1);
      EXPECT_GE(left->integer(1).value_or(-1), 0);
    }

    // The second process runs on the true clock, so its reads are stamped earlier than the run's
    // audit entries.
    test::DriverProcess driver(home.path());
    driver_value(driver, "connect_demo");
    // The snapshot read before the run is refused.
    const json stale = driver_value(driver, "preview_plan", {{"planId", plan}});
    // With no newer read, the preview is still built on the snapshot taken before the run, and it
    // is marked outdated.
    EXPECT_EQ(stale["snapshot"]["id"], read_before_run);
    EXPECT_EQ(stale["snapshot"]["outdated"], true);
    const json refused =
        driver.call("apply_plan", {{"planId", plan}, {"fingerprint", stale["fingerprint"]}, {"confirmation", "APPLY"}});
    EXPECT_EQ(member_of(refused, "error", "message"), outdated_text) << refused;

    // Read again with the true clock: the new snapshot is not outdated, the old one still is.
    const json fresh = driver_value(driver, "read_directory", {{"projectId", project}});
    // Although its stamp comes before the run's future stamps, the fresh read is not outdated.
    EXPECT_EQ(fresh["outdated"], false);
    {
      // The stored flags are read straight from the database, so the outdated marks are shown to
      // be kept, not only reported by the commands.
      auto db = core::storage::open_database(database);
      ASSERT_TRUE(db) << db.error().text();
      const auto old_one = core::storage::get_snapshot(*db, read_before_run);
      const auto new_one = core::storage::get_snapshot(*db, fresh["id"].get<std::int64_t>());
      ASSERT_TRUE(old_one && new_one);
      EXPECT_TRUE(old_one->outdated);
      EXPECT_FALSE(new_one->outdated);
    }
    const json planned = driver_value(driver, "preview_plan", {{"planId", plan}});
    EXPECT_EQ(planned["snapshot"]["id"], fresh["id"]);
    // The restarted program's demo directory starts with the original values, so the plan has all
    // 237 changes again, and with APPLY they apply.
    EXPECT_EQ(planned["summary"]["totalChanges"], 237);  // a new demo directory, as it starts
    const json applied =
        driver.call("apply_plan", {{"planId", plan}, {"fingerprint", planned["fingerprint"]}, {"confirmation", "APPLY"}});
    EXPECT_EQ(member_of(applied, "value", "status"), json("applied")) << applied;
    EXPECT_EQ(driver.finish(), 0);
  }
}

}  // namespace
}  // namespace vexa
