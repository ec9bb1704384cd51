/*
 * Drives the program's commands by name with JSON arguments through AppFixture, checking replies
 * either as parsed JSON or as raw text. The tests pin the exact JSON of replies and of stored
 * rows, and the byte order of lists. They also cover names kept byte for byte and argument
 * rejections that change nothing. Failing commands must report their code and message, and
 * deleting a project must remove and keep the right things. Some tests reach the database directly
 * through sql and state to set up or inspect rows.
 */
#include <gtest/gtest.h>

#include <regex>

#include "support/app_fixture.hpp"

namespace vexa {
namespace {

using nlohmann::json;

class ProjectCommandsTest : public test::AppFixture {};

// UTC time with milliseconds and a Z suffix, the form every createdAt and updatedAt must take.
const std::regex kTime(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");

TEST_F(ProjectCommandsTest, ProjectRepliesAreTheRecordsExactJson) {
  // The name is padded with blanks and the connection carries a password.
  const std::string text = ok_text("create_project", {{"name", "  Corp  "},
                                                       {"connection", {{"server", "dc1"}, {"domain", "corp"}, {"username", "a"},
                                                                       {"password", "never-stored"}}}});
  const json project = json::parse(text);
  const std::string t = project["createdAt"];
  EXPECT_TRUE(std::regex_match(t, kTime)) << t;
  // Compared as text, so the key order and the nulls for the unset port, transport and base DN are
  // fixed. The name comes back trimmed, the password is absent, and on creation updatedAt equals
  // createdAt.
  EXPECT_EQ(text, R"({"id":")" + project["id"].get<std::string>() +
                      R"(","name":"Corp","connection":{"server":"dc1","port":null,"transport":null,"domain":"corp",)"
                      R"("username":"a","baseDn":null},"createdAt":")" + t + R"(","updatedAt":")" + t + R"("})");
  const std::string plan = ok_text("create_plan", {{"projectId", project["id"]}, {"name", "Plan"}});
  const json p = json::parse(plan);
  // A new plan has groupCount 0, and its updatedAt equals its createdAt.
  EXPECT_EQ(plan, R"({"id":")" + p["id"].get<std::string>() + R"(","projectId":")" + project["id"].get<std::string>() +
                      R"(","name":"Plan","groupCount":0,"createdAt":")" + p["createdAt"].get<std::string>() +
                      R"(","updatedAt":")" + p["createdAt"].get<std::string>() + R"("})");

  // The stored column is the compact profile in record order, without the password.
  auto db = state().db.lock();
  auto stmt = db->prepare("SELECT connection FROM projects");
  ASSERT_TRUE(stmt && *stmt->step());
  EXPECT_EQ(*stmt->text(0), R"({"server":"dc1","port":null,"transport":null,"domain":"corp","username":"a","baseDn":null})");
}

TEST_F(ProjectCommandsTest, ListsAreOrderedByTheBytesOfTheName) {
  // Created out of order. The expected order puts upper case before lower case, and the non-ASCII
  // names, whose first bytes are above 0x7F, after every ASCII name.
  for (const char* name : {"b", "B", "a", "\xc3\xa9", "Z", "\xf0\x9f\x98\x80"}) {
    ok("create_project", {{"name", name}, {"connection", profile()}});
  }
  std::vector<std::string> names;
  for (const json& p : ok("list_projects")) names.push_back(p["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"B", "Z", "a", "b", "\xc3\xa9", "\xf0\x9f\x98\x80"}));
}

TEST_F(ProjectCommandsTest, NamesRoundTripByteForByte) {
  const std::string names[] = {
      "O'Brien \"quoted\"",       "back\\slash",    "'); DROP TABLE projects; --",
      "bell\x07 and escape\x1b", "\xf0\x9f\x9a\x80 rocket",  "\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d \xe2\x80\xae rtl",
      "tab\tinside",
  };
  // Each name is checked in the project reply, the plan reply and the plan list.
  for (const std::string& name : names) {
    const json project = ok("create_project", {{"name", name}, {"connection", profile()}});
    EXPECT_EQ(project["name"], name);
    const json plan = ok("create_plan", {{"projectId", project["id"]}, {"name", name}});
    EXPECT_EQ(plan["name"], name);
    EXPECT_EQ(ok("list_plans", {{"projectId", project["id"]}}).at(0)["name"], name);
  }
  // Every name made its own project; none was rejected or merged.
  EXPECT_EQ(ok("list_projects").size(), std::size(names));
}

TEST_F(ProjectCommandsTest, RejectionsOfMalformedArgumentsChangeNothing) {
  struct Case {
    const char* cmd;
    const char* args;
    const char* text;
  };
  // Each text names the argument key and the command. Command names match case-sensitively, so
  // List_projects and list_project are both unknown.
  const Case cases[] = {
      {"create_plan", R"({"projectId":"p"})",
       "invalid args `name` for command `create_plan`: command create_plan missing required key name"},
      {"create_plan", R"({"projectId":"p","name":null})",
       "invalid args `name` for command `create_plan`: invalid type: null, expected a string"},
      {"create_project", R"({"name":"x"})",
       "invalid args `connection` for command `create_project`: command create_project missing required key connection"},
      {"create_project", R"({"name":"x","connection":{"server":"s","username":"u"}})",
       "invalid args `connection` for command `create_project`: missing field `domain`"},
      {"create_project", R"({"name":"x","connection":{"server":"s","domain":"d","username":"u","port":70000}})",
       "invalid args `connection` for command `create_project`: invalid value: integer out of range, expected u16"},
      {"create_project",
       R"({"name":"x","connection":{"server":"s","domain":"d","username":"u","transport":"LDAPS"}})",
       "invalid args `connection` for command `create_project`: unknown variant `LDAPS`, expected one of `ldaps`, "
       "`startTls`, `kerberosSealed`"},
      {"create_group", R"({"planId":"p","draft":{"attribute":"title","targetValue":"x"}})",
       "invalid args `draft` for command `create_group`: missing field `sourceValues`"},
      {"rename_plan", R"({"planId":5,"name":"x"})",
       "invalid args `planId` for command `rename_plan`: invalid type: integer, expected a string"},
      {"List_projects", "{}", "Command List_projects not found"},
      {"list_project", "{}", "Command list_project not found"},
  };
  for (const Case& c : cases) {
    const json rejection = fails(c.cmd, json::parse(c.args));
    // Argument rejections are plain strings, unlike command errors, which are objects.
    ASSERT_TRUE(rejection.is_string()) << c.cmd << " " << rejection.dump();
    EXPECT_EQ(rejection.get<std::string>(), c.text) << c.cmd << " " << c.args;
  }
  // None of the rejected calls left a project behind.
  EXPECT_EQ(ok("list_projects"), json::array());
}

TEST_F(ProjectCommandsTest, CommandErrorsCarryCodeAndMessage) {
  const json project = ok("create_project", {{"name", "P"}, {"connection", profile()}});
  struct Case {
    const char* cmd;
    json args;
    const char* code;
    const char* message;
  };
  // Name checks come before lookups: create_plan with a blank name and an unknown project reports
  // validation, not notFound. A tab and a no-break space count as blank for the project name.
  const Case cases[] = {
      {"create_project", {{"name", " \t\u00a0"}, {"connection", profile()}}, "validation",
       "Validation failed: Project name must not be empty"},
      {"update_project", {{"id", "nope"}, {"name", "x"}, {"connection", profile()}}, "notFound", "Not found: project"},
      {"delete_project", {{"id", "nope"}}, "notFound", "Not found: project"},
      {"create_plan", {{"projectId", "nope"}, {"name", " "}}, "validation", "Validation failed: Plan name must not be empty"},
      {"create_plan", {{"projectId", "nope"}, {"name", "x"}}, "notFound", "Not found: project"},
      {"rename_plan", {{"planId", "nope"}, {"name", "x"}}, "notFound", "Not found: plan"},
      {"delete_plan", {{"planId", "nope"}}, "notFound", "Not found: plan"},
      {"create_group", {{"planId", "nope"}, {"draft", {{"attribute", "title"}, {"sourceValues", {"a"}}, {"targetValue", "b"}}}},
       "notFound", "Not found: plan"},
      {"update_group", {{"groupId", "nope"}, {"draft", {{"attribute", "title"}, {"sourceValues", {"a"}}, {"targetValue", "b"}}}},
       "notFound", "Not found: group"},
      {"delete_group", {{"groupId", "nope"}}, "notFound", "Not found: group"},
  };
  for (const Case& c : cases) {
    // A command error is exactly an object with code and message and no other keys.
    EXPECT_EQ(fails(c.cmd, c.args), (json{{"code", c.code}, {"message", c.message}})) << c.cmd;
  }
  // Only the project made at the start exists. list_plans of an unknown project is an empty list,
  // not an error.
  EXPECT_EQ(ok("list_projects").size(), 1u);
  EXPECT_EQ(ok("list_plans", {{"projectId", project["id"]}}), json::array());
  EXPECT_EQ(ok("list_plans", {{"projectId", "unknown"}}), json::array());
}

TEST_F(ProjectCommandsTest, UpdateAndRenameMoveTheirTimes) {
  const json project = ok("create_project", {{"name", "P"}, {"connection", profile()}});
  const json changed = ok("update_project", {{"id", project["id"]}, {"name", "Q"},
                                             {"connection", {{"server", "s"}, {"port", 636}, {"transport", "ldaps"},
                                                             {"domain", "d"}, {"username", "u"}, {"baseDn", "DC=d"}}}});
  EXPECT_EQ(changed["name"], "Q");
  EXPECT_EQ(changed["createdAt"], project["createdAt"]);
  // Comparing the strings works because the fixed-width format sorts like time; they are equal
  // when both fall in the same millisecond.
  EXPECT_GE(changed["updatedAt"].get<std::string>(), project["updatedAt"].get<std::string>());
  EXPECT_EQ(changed["connection"]["port"], 636);
  EXPECT_EQ(changed["connection"]["transport"], "ldaps");

  const json plan = ok("create_plan", {{"projectId", project["id"]}, {"name", "Plan"}});
  EXPECT_EQ(plan["groupCount"], 0);
  // The plan name is trimmed as the project name is.
  const json renamed = ok("rename_plan", {{"planId", plan["id"]}, {"name", "  Renamed "}});
  EXPECT_EQ(renamed["name"], "Renamed");
  EXPECT_EQ(renamed["projectId"], project["id"]);
}

TEST_F(ProjectCommandsTest, ProjectWithRunsCannotBeDeleted) {
  const json project = ok("create_project", {{"name", "P"}, {"connection", profile()}});
  const json plan = ok("create_plan", {{"projectId", project["id"]}, {"name", "Plan"}});
  // The run is written directly with a placeholder plan id; only its project id takes part in the
  // check.
  sql("INSERT INTO runs (project_id, plan_id, plan_name, snapshot_id, domain, executed_by, created_at) VALUES ('" +
      project["id"].get<std::string>() + "', 'x', 'X', 1, 'd', 'me', 't')");
  EXPECT_EQ(fails("delete_project", {{"id", project["id"]}}),
            (json{{"code", "validation"},
                  {"message", "Validation failed: Projects with executed runs cannot be deleted (audit trail)"}}));
  EXPECT_EQ(ok("list_projects").size(), 1u);
  EXPECT_EQ(ok("list_plans", {{"projectId", project["id"]}}).size(), 1u);
  // A plan of such a project can still go.
  EXPECT_EQ(ok("delete_plan", {{"planId", plan["id"]}}), nullptr);
}

// The project goes with its plans, groups and snapshots; the edit history of its plans stays
// until the process ends, and plan_history_state still reports it for those plan ids. An undo or
// redo there brings no group back without its plan.
TEST_F(ProjectCommandsTest, DeletingAProjectTakesItsPlansGroupsAndSnapshotsAndKeepsTheirHistory) {
  const json project = ok("create_project", {{"name", "P"}, {"connection", profile()}});
  const json edited = ok("create_plan", {{"projectId", project["id"]}, {"name", "Edited"}});
  const json undone = ok("create_plan", {{"projectId", project["id"]}, {"name", "Undone"}});
  // Each plan gets three groups. After one undo, Undone has both undo and redo, while Edited has
  // only undo.
  for (const json& plan : {edited, undone}) {
    for (const char* source : {"a", "c", "e"}) {
      ok("create_group", {{"planId", plan["id"]},
                          {"draft", {{"attribute", "title"}, {"sourceValues", {source}}, {"targetValue", "b"}}}});
    }
  }
  ok("undo_plan_edit", {{"planId", undone["id"]}});
  const std::string pid = project["id"];
  // Adds one snapshot with one user, linked to it through last_insert_rowid, so that the deletion
  // must remove both.
  sql("INSERT INTO snapshots (project_id, provider, domain, server, base_dn, taken_at, user_count) VALUES ('" + pid +
      "', 'demo', 'd', 's', 'b', 't', 1); INSERT INTO snapshot_users VALUES (last_insert_rowid(), 'CN=x', 'X', 'x', '{}')");
  const json both = json::parse(R"({"canUndo":true,"canRedo":true})");
  const json undo_only = json::parse(R"({"canUndo":true,"canRedo":false})");
  EXPECT_EQ(ok("plan_history_state", {{"planId", edited["id"]}}), undo_only);
  EXPECT_EQ(ok("plan_history_state", {{"planId", undone["id"]}}), both);

  EXPECT_EQ(ok("delete_project", {{"id", project["id"]}}), nullptr);
  EXPECT_EQ(ok("list_projects"), json::array());
  const auto count = [&](const std::string& table) {
    auto db = state().db.lock();
    auto stmt = db->prepare("SELECT COUNT(*) FROM " + table);
    // -1 when the query fails, so a failure cannot pass as an empty table.
    return stmt && *stmt->step() ? *stmt->integer(0) : -1;
  };
  for (const char* table : {"plans", "norm_groups", "snapshots", "snapshot_users"}) EXPECT_EQ(count(table), 0) << table;
  EXPECT_EQ(ok("plan_history_state", {{"planId", edited["id"]}}), undo_only);
  EXPECT_EQ(ok("plan_history_state", {{"planId", undone["id"]}}), both);

  // The newest saved lists hold groups of a plan that is gone: the database refuses them, and
  // both stacks stay as they were.
  for (const char* step : {"undo_plan_edit", "redo_plan_edit"}) {
    // Each step fails with a storage error, restores no group, and leaves the history state as it
    // was.
    EXPECT_EQ(fails(step, {{"planId", undone["id"]}})["code"], "storage") << step;
    EXPECT_EQ(count("norm_groups"), 0) << step;
    EXPECT_EQ(ok("plan_history_state", {{"planId", undone["id"]}}), both) << step;
  }
}

}  // namespace
}  // namespace vexa
