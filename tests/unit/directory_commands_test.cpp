/*
 * Exercises the directory commands end to end in two ways. An in-process fixture checks each
 * command's validation and not-found errors before any snapshot exists, then its results after a
 * demo read. A separate driver process runs the whole demo workflow and checks counts,
 * confirmation and fingerprint stability. Commands depend on order: connect_demo, then
 * read_directory, then groups and previews.
 */
#include <gtest/gtest.h>

#include "support/app_fixture.hpp"
#include "support/driver_process.hpp"

namespace vexa {
namespace {

using nlohmann::json;

// Each test starts with a project that uses the fixture's profile() connection and an empty plan
// inside it. ok() yields the command's value, from which the ids are taken.
class DirectoryCommandsTest : public test::AppFixture {
 protected:
  DirectoryCommandsTest() {
    project_id = ok("create_project", {{"name", "P"}, {"connection", profile()}})["id"];
    plan_id = ok("create_plan", {{"projectId", project_id}, {"name", "Plan"}})["id"];
  }
  std::string project_id, plan_id;
};

// Before any read, the commands that depend on a snapshot fail with one identical validation
// error, and an unknown plan id is reported as not found.
TEST_F(DirectoryCommandsTest, CommandsOnStoredDataAndTheirErrors) {
  const json no_snapshot = {{"code", "validation"}, {"message", "Validation failed: No snapshot yet. Read the directory first."}};
  EXPECT_EQ(fails("list_attributes", {{"projectId", project_id}}), no_snapshot);
  EXPECT_EQ(fails("users_with_values", {{"projectId", project_id}, {"attribute", "department"}, {"values", {"x"}}}),
            no_snapshot);
  EXPECT_EQ(fails("preview_plan", {{"planId", plan_id}}), no_snapshot);
  EXPECT_EQ(fails("preview_plan", {{"planId", "nope"}}), (json{{"code", "notFound"}, {"message", "Not found: plan"}}));
  // The attribute is checked before the snapshot.
  EXPECT_EQ(fails("attribute_overview", {{"projectId", project_id}, {"planId", plan_id}, {"attribute", "mail"}}),
            (json{{"code", "validation"}, {"message", "Validation failed: 'mail' is not a supported attribute"}}));

  // The group maps the misspelled "Vertieb" to "Vertrieb", so the plan has exactly one group, on
  // department.
  ok("connect_demo");
  ok("read_directory", {{"projectId", project_id}});
  ok("create_group", {{"planId", plan_id},
                      {"draft", {{"attribute", "department"}, {"sourceValues", {"Vertieb"}}, {"targetValue", "Vertrieb"}}}});

  const json stats = ok("list_attributes", {{"projectId", project_id}, {"planId", plan_id}});
  // Twelve supported attributes come back, with department first and departmentNumber last.
  // groupedValues counts the grouped source values of the given plan for that attribute.
  ASSERT_EQ(stats.size(), 12u);
  EXPECT_EQ(stats[0]["attribute"], json::parse(R"({"ldapName":"department","displayName":"Department",
      "valueType":"string","multiValued":false})"));
  EXPECT_EQ(stats[0]["groupedValues"], 1);
  EXPECT_EQ(stats[11]["attribute"]["ldapName"], "departmentNumber");
  // An empty string, a null and a missing planId all mean "no plan", so no value counts as
  // grouped.
  for (const json& args : {json{{"projectId", project_id}, {"planId", ""}}, json{{"projectId", project_id}, {"planId", nullptr}},
                           json{{"projectId", project_id}}}) {
    EXPECT_EQ(ok("list_attributes", args)[0]["groupedValues"], 0) << args;
  }

  // attribute_overview accepts the attribute name in any case and answers with its stored form.
  // users_with_values does not: there, "Department" matches nothing.
  const json overview = ok("attribute_overview", {{"projectId", project_id}, {"planId", plan_id}, {"attribute", "DEPARTMENT"}});
  EXPECT_EQ(overview["attribute"]["ldapName"], "department");
  EXPECT_EQ(overview["groups"].size(), 1u);
  EXPECT_EQ(overview["uniqueValues"], stats[0]["uniqueValues"]);

  // Each returned user holds "Vertieb" among its department values and carries all of its stored
  // attributes, not just the one asked for. An empty value list matches no user.
  const json users = ok("users_with_values", {{"projectId", project_id}, {"attribute", "department"}, {"values", {"Vertieb"}}});
  ASSERT_FALSE(users.empty());
  for (const json& user : users) {
    EXPECT_NE(std::ranges::find(user["attributes"]["department"], json("Vertieb")), user["attributes"]["department"].end());
    EXPECT_TRUE(user["attributes"].size() > 1) << "every stored attribute comes along";
  }
  EXPECT_EQ(ok("users_with_values", {{"projectId", project_id}, {"attribute", "Department"}, {"values", {"Vertieb"}}}),
            json::array());
  EXPECT_EQ(ok("users_with_values", {{"projectId", project_id}, {"attribute", "department"}, {"values", json::array()}}),
            json::array());

  // The preview's total equals the change count of the single group, and the confirmation word is
  // fixed.
  const json preview = ok("preview_plan", {{"planId", plan_id}});
  EXPECT_EQ(preview["summary"]["totalChanges"], overview["groups"][0]["changeCount"]);
  EXPECT_EQ(preview["confirmationWord"], "APPLY");
}

// Runs the demo workflow through a separate driver process that has its own home directory. Every
// call must answer ok, and its value is returned. finish() must return 0 at the end.
TEST(DirectoryDriverTest, DemoWorkflowThroughTheDriver) {
  test::TempDir home;
  test::DriverProcess driver(home.path());
  auto value = [&](const std::string& cmd, const json& args) {
    const json answer = driver.call(cmd, args);
    EXPECT_TRUE(answer["ok"]) << cmd << ": " << answer;
    return answer["value"];
  };
  EXPECT_EQ(value("connect_demo", json::object())["provider"], "demo");
  // A demo read accepts a connection profile whose server, domain and user are all empty.
  const std::string project = value("create_project", {{"name", "Demo"},
                                                       {"connection", {{"server", ""}, {"domain", ""}, {"username", ""}}}})["id"];
  EXPECT_EQ(value("read_directory", {{"projectId", project}})["userCount"], 1200);

  const json stats = value("list_attributes", {{"projectId", project}});
  EXPECT_EQ(stats[0]["attribute"]["ldapName"], "department");
  // 1173 of the 1200 users have a department (1200 minus the 27 without one), spread over 31
  // distinct values.
  EXPECT_EQ(stats[0]["usersWithValue"], 1173);
  EXPECT_EQ(stats[0]["uniqueValues"], 31);

  const std::string empty_plan = value("create_plan", {{"projectId", project}, {"name", "Empty"}})["id"];
  // A plan with no groups previews to zero changes, needs no typed confirmation and has a fixed
  // fingerprint.
  const json empty = value("preview_plan", {{"planId", empty_plan}});
  EXPECT_EQ(empty["fingerprint"], "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(empty["summary"], json::parse(R"({"totalChanges":0,"usersAffected":0,"changesPerAttribute":{},
      "requiresTypedConfirmation":false})"));

  const std::string plan = value("create_plan", {{"projectId", project}, {"name", "Company"}})["id"];
  // Three company variants are merged into "Muster GmbH". 237 users hold one of them, so the
  // group's change count, the preview total and the number of listed changes all agree, and the
  // preview asks for typed confirmation.
  value("create_group", {{"planId", plan},
                         {"draft", {{"attribute", "company"}, {"sourceValues", {"Muster Gmbh", "MUSTER GMBH", "Muster"}},
                                    {"targetValue", "Muster GmbH"}}}});
  const json overview = value("attribute_overview", {{"projectId", project}, {"planId", plan}, {"attribute", "company"}});
  EXPECT_EQ(overview["groups"][0]["changeCount"], 237);
  const json preview = value("preview_plan", {{"planId", plan}});
  EXPECT_EQ(preview["summary"]["totalChanges"], 237);
  EXPECT_EQ(preview["summary"]["requiresTypedConfirmation"], true);
  EXPECT_EQ(preview["changes"].size(), 237u);
  // The fingerprint stays the same across previews and after a rename, so the plan's name does not
  // feed into it.
  EXPECT_EQ(value("preview_plan", {{"planId", plan}})["fingerprint"], preview["fingerprint"]);
  value("rename_plan", {{"planId", plan}, {"name", "Renamed"}});
  EXPECT_EQ(value("preview_plan", {{"planId", plan}})["fingerprint"], preview["fingerprint"]);
  EXPECT_EQ(driver.finish(), 0);
}

}  // namespace
}  // namespace vexa
