/*
 * Exercises the group commands of a plan (create, update and delete of normalisation groups) and
 * the plan's undo and redo history, all through calls on the app fixture. The fixture constructor
 * gives each test a fresh project and plan. The tests check both the command replies and the raw
 * norm_groups rows, read straight from the database. History flags are compared against four fixed
 * canUndo/canRedo objects. Later tests damage stored data with raw SQL to show that validation,
 * restore and storage failures come back as coded errors and leave rows and history as they were.
 */
#include <gtest/gtest.h>

#include "support/app_fixture.hpp"

namespace vexa {
namespace {

using nlohmann::json;

class GroupCommandsTest : public test::AppFixture {
 protected:
  // Every test starts with one project named P and one plan, whose id is kept in plan_id for the
  // helpers below.
  GroupCommandsTest() {
    const json project = ok("create_project", {{"name", "P"}, {"connection", profile()}});
    plan_id = ok("create_plan", {{"projectId", project["id"]}, {"name", "Plan"}})["id"];
  }
  // Values may repeat here, since the command itself normalises the list.
  json create(const std::string& attribute, std::vector<std::string> values, const std::string& target) {
    return ok("create_group", {{"planId", plan_id},
                               {"draft", {{"attribute", attribute}, {"sourceValues", values}, {"targetValue", target}}}});
  }
  // Reads the table directly rather than through a command, so undo and redo can be checked down
  // to ids and timestamps. The fixed ordering makes two snapshots compare equal only when the same
  // groups with the same columns exist.
  json groups() {
    auto db = state().db.lock();
    auto stmt = db->prepare("SELECT id, attribute, source_values, target_value, created_at, updated_at FROM norm_groups "
                            "ORDER BY attribute, target_value, created_at");
    json rows = json::array();
    while (*stmt->step()) {
      json row = json::array();
      // All six columns are read as text; column 2 is the stored JSON array of source values.
      for (int c = 0; c < 6; ++c) row.push_back(*stmt->text(c));
      rows.push_back(row);
    }
    return rows;
  }
  json history() { return ok("plan_history_state", {{"planId", plan_id}}); }

  std::string plan_id;
};

// kNone means an empty or cleared history, kUndo only undo, kRedo only redo, and kBoth both.
const json kNone = json::parse(R"({"canUndo":false,"canRedo":false})");
const json kUndo = json::parse(R"({"canUndo":true,"canRedo":false})");
const json kRedo = json::parse(R"({"canUndo":false,"canRedo":true})");
const json kBoth = json::parse(R"({"canUndo":true,"canRedo":true})");

TEST_F(GroupCommandsTest, CreateNormalisesAndRepliesWithTheStoredGroup) {
  // ok_text keeps the raw reply, so key order and exact formatting are checked and not only the
  // content.
  const std::string text = ok_text(
      "create_group", {{"planId", plan_id},
                       {"draft", {{"attribute", "TITLE"}, {"sourceValues", {"a", "b", "a", "A"}}, {"targetValue", "Engineer"}}}});
  const json group = json::parse(text);
  const std::string t = group["createdAt"];
  // The attribute comes back lower-cased from TITLE, and the second "a" is dropped while "A"
  // stays, so duplicates are removed case-sensitively in first-seen order. A new group has
  // createdAt equal to updatedAt.
  EXPECT_EQ(text, R"({"id":")" + group["id"].get<std::string>() + R"(","planId":")" + plan_id +
                      R"(","attribute":"title","sourceValues":["a","b","A"],"targetValue":"Engineer","createdAt":")" + t +
                      R"(","updatedAt":")" + t + R"("})");
  EXPECT_EQ(group["attribute"], "title");
  EXPECT_EQ(group["sourceValues"], json({"a", "b", "A"}));
  // The stored column holds the same normalised array as the reply.
  EXPECT_EQ(groups().at(0).at(2), R"(["a","b","A"])");
  const json plans = ok("list_plans", {{"projectId", ok("list_projects")[0]["id"]}});
  EXPECT_EQ(plans[0]["groupCount"], 1);
}

TEST_F(GroupCommandsTest, ValidationFailuresChangeNothing) {
  const json first = create("department", {"Sales", "sales"}, "Sales");
  struct Case {
    json draft;
    const char* message;
  };
  // Each draft fails for one reason: a value already owned by another group, a misspelt attribute,
  // an empty value list, and a target with leading whitespace.
  const Case cases[] = {
      {{{"attribute", "department"}, {"sourceValues", {"x", "Sales"}}, {"targetValue", "y"}},
       "Validation failed: 'Sales' already belongs to the group 'Sales'"},
      {{{"attribute", "departement"}, {"sourceValues", {"x"}}, {"targetValue", ""}},
       "Validation failed: 'departement' is not a supported attribute"},
      {{{"attribute", "title"}, {"sourceValues", json::array()}, {"targetValue", "t"}},
       "Validation failed: A group needs at least one value"},
      {{{"attribute", "title"}, {"sourceValues", {"x"}}, {"targetValue", " t"}},
       "Validation failed: The target value must not start or end with whitespace"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fails("create_group", {{"planId", plan_id}, {"draft", c.draft}})["message"], c.message);
  }
  // None of the four rejections wrote a row or pushed a history step.
  EXPECT_EQ(groups().size(), 1u);
  EXPECT_EQ(history(), kUndo);  // only the one successful edit

  // A group may keep its own values when it is updated; another group's values it may not take.
  const json second = create("department", {"Verkauf"}, "Vertrieb");
  // Keeping "Verkauf", which this group already owns, passes the overlap check.
  EXPECT_TRUE(host.call("update_group", {{"groupId", second["id"]},
                                         {"draft", {{"attribute", "department"}, {"sourceValues", {"Verkauf", "Vertieb"}},
                                                    {"targetValue", "Vertrieb"}}}})
                  .ok);
  // "sales" is one of the first group's values, so taking it is refused, and the message names
  // that group by its target value.
  EXPECT_EQ(fails("update_group", {{"groupId", second["id"]},
                                   {"draft", {{"attribute", "department"}, {"sourceValues", {"sales"}},
                                              {"targetValue", "Vertrieb"}}}})["message"],
            "Validation failed: 'sales' already belongs to the group 'Sales'");
  (void)first;
}

TEST_F(GroupCommandsTest, UndoAndRedoRestoreWholeGroupListsWithTheirIdsAndTimes) {
  EXPECT_EQ(history(), kNone);
  // Undo and redo on an empty history still succeed and simply report kNone.
  EXPECT_EQ(ok("undo_plan_edit", {{"planId", plan_id}}), kNone);
  EXPECT_EQ(ok("redo_plan_edit", {{"planId", plan_id}}), kNone);

  const json a = create("title", {"a"}, "A");
  const json after_create = groups();
  // Undoing the create empties the table and leaves only a redo step.
  EXPECT_EQ(ok("undo_plan_edit", {{"planId", plan_id}}), kRedo);
  EXPECT_EQ(groups(), json::array());
  EXPECT_EQ(ok("redo_plan_edit", {{"planId", plan_id}}), kUndo);
  // after_create compares all six columns, so redo brings back the same id and timestamps.
  EXPECT_EQ(groups(), after_create);

  ok("update_group", {{"groupId", a["id"]},
                      {"draft", {{"attribute", "title"}, {"sourceValues", {"a", "b"}}, {"targetValue", "A"}}}});
  const json after_update = groups();
  // delete_group answers with null.
  EXPECT_EQ(ok("delete_group", {{"groupId", a["id"]}}), nullptr);
  EXPECT_EQ(groups(), json::array());

  // Create, update and delete make three steps, so one undo leaves two to undo and one to redo.
  EXPECT_EQ(ok("undo_plan_edit", {{"planId", plan_id}}), kBoth);
  EXPECT_EQ(groups(), after_update);  // the deleted group is back as it was
  EXPECT_EQ(ok("undo_plan_edit", {{"planId", plan_id}}), kBoth);
  EXPECT_EQ(groups(), after_create);

  // Any edit after an undo drops the redo stack.
  create("company", {"x"}, "X");
  EXPECT_EQ(history(), kUndo);

  // Deleting the plan drops its history.
  ok("delete_plan", {{"planId", plan_id}});
  EXPECT_EQ(history(), kNone);
}

TEST_F(GroupCommandsTest, UndoMovesThePlansUpdateTime) {
  create("title", {"a"}, "A");
  // Backdates the plan so the test can see that undo writes a later updated_at. The ISO strings
  // sort in time order as plain text.
  sql("UPDATE plans SET updated_at = '2000-01-01T00:00:00.000Z'");
  ok("undo_plan_edit", {{"planId", plan_id}});
  const json plan = ok("list_plans", {{"projectId", ok("list_projects")[0]["id"]}})[0];
  EXPECT_GT(plan["updatedAt"].get<std::string>(), "2000-01-01T00:00:00.000Z");
}

TEST_F(GroupCommandsTest, HistoryKeepsTheLast100Edits) {
  // The create is edit one, and the loop adds 100 updates holding v1 to v100.
  const json g = create("title", {"v0"}, "T");
  for (int i = 1; i <= 100; ++i) {
    ok("update_group", {{"groupId", g["id"]},
                        {"draft", {{"attribute", "title"}, {"sourceValues", {"v" + std::to_string(i)}}, {"targetValue", "T"}}}});
  }
  // 101 edits: 100 steps back reach the state after the first edit, not the empty plan.
  for (int i = 0; i < 100; ++i) ok("undo_plan_edit", {{"planId", plan_id}});
  EXPECT_EQ(history(), kRedo);
  ASSERT_EQ(groups().size(), 1u);
  EXPECT_EQ(groups()[0][2], R"(["v0"])");
  for (int i = 0; i < 100; ++i) ok("redo_plan_edit", {{"planId", plan_id}});
  EXPECT_EQ(groups()[0][2], R"(["v100"])");
  EXPECT_EQ(history(), kUndo);
}

TEST_F(GroupCommandsTest, FailedRestoreLeavesDatabaseAndStacksAsTheyWere) {
  create("title", {"a"}, "A");
  create("title", {"b"}, "B");
  const json before = groups();
  // A restore that cannot write: the table refuses inserts for the time of the test.
  sql("CREATE TRIGGER no_insert BEFORE INSERT ON norm_groups BEGIN SELECT RAISE(ABORT, 'refused'); END");
  const json rejection = fails("undo_plan_edit", {{"planId", plan_id}});
  // The trigger's text arrives as a storage error.
  EXPECT_EQ(rejection, (json{{"code", "storage"}, {"message", "Storage error: refused"}}));
  EXPECT_EQ(groups(), before);
  // Both groups survive and no step moved to the redo side.
  EXPECT_EQ(history(), kUndo);
  sql("DROP TRIGGER no_insert");
  // With the trigger gone, the same undo removes the second group.
  EXPECT_EQ(ok("undo_plan_edit", {{"planId", plan_id}}), kBoth);
  EXPECT_EQ(groups().size(), 1u);
}

TEST_F(GroupCommandsTest, UnreadableStoredValuesFailAsStorage) {
  const json g = create("title", {"a"}, "A");
  // create_group then fails even for another attribute, so stored groups are read before the new
  // one is written. The JSON parser's position text appears in the message.
  sql("UPDATE norm_groups SET source_values = '{not an array'");
  const json rejection = fails("create_group", {{"planId", plan_id},
                                                {"draft", {{"attribute", "company"}, {"sourceValues", {"x"}}, {"targetValue", "X"}}}});
  EXPECT_EQ(rejection["code"], "storage");
  EXPECT_NE(rejection["message"].get<std::string>().find(" at line 1 column "), std::string::npos) << rejection;
  // The failed create pushed no history step.
  EXPECT_EQ(history(), kUndo);
  (void)g;
}

// A taken-over or hand-edited database may hold bytes that are not UTF-8. What quotes them shows
// each ill-formed sequence as U+FFFD; what would have to carry them whole fails as Storage. The
// back end answers either way and goes on.
TEST_F(GroupCommandsTest, StoredTextThatIsNotUtf8IsShownOrRefusedButNeverEndsTheProcess) {
  const json g = create("title", {"Sales", "sales"}, "Sales");
  const std::string project_id = ok("list_projects")[0]["id"];
  // The overlap message quotes the stored target with the ill-formed byte shown as U+FFFD.
  sql("UPDATE norm_groups SET target_value = CAST(X'53616C6573FF' AS TEXT)");  // "Sales" and a stray byte
  const json overlap = fails("create_group", {{"planId", plan_id},
                                              {"draft", {{"attribute", "title"}, {"sourceValues", {"sales"}}, {"targetValue", "S"}}}});
  EXPECT_EQ(overlap, json({{"code", "validation"},
                           {"message", "Validation failed: 'sales' already belongs to the group 'Sales\xEF\xBF\xBD'"}}));

  // A project name must travel whole in list_projects, so writing the reply refuses it instead of
  // replacing bytes.
  const json storage = {{"code", "storage"}, {"message", "Storage error: cannot write JSON: a text is not valid UTF-8"}};
  sql("UPDATE projects SET name = CAST(X'50C3' AS TEXT)");  // a sequence cut short
  EXPECT_EQ(fails("list_projects"), storage);

  // Seeds a run and one change directly. The change's state column holds ill-formed bytes, so
  // run_details cannot map the state and quotes it with U+FFFD.
  sql("INSERT INTO runs (id, project_id, plan_id, plan_name, snapshot_id, domain, executed_by, created_at) "
      "VALUES (1, '" + project_id + "', 'p', 'Plan', 1, 'D', 'me', 't')");
  sql("INSERT INTO run_changes (run_id, user_dn, display_name, attribute, old_value, new_value, group_id, target_added, "
      "state, updated_at) VALUES (1, 'CN=a', 'A', 'title', 'o', 'n', 'g', 0, CAST(X'E282' AS TEXT), 't')");
  EXPECT_EQ(fails("run_details", {{"runId", 1}}),
            json({{"code", "storage"}, {"message", "Storage error: unknown change state '\xEF\xBF\xBD'"}}));

  // Once the name is valid again, the same command answers normally, showing the back end kept
  // serving.
  sql("UPDATE projects SET name = 'P'");
  EXPECT_EQ(ok("list_projects").size(), 1u);
  (void)g;
}

}  // namespace
}  // namespace vexa
