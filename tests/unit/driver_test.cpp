#include <gtest/gtest.h>

#include "support/driver_process.hpp"
#include "support/temp_dir.hpp"

namespace vexa {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(DriverTest, CreatesTheDatabaseAndAnswersUnknownCommands) {
  test::TempDir home;
  test::DriverProcess driver(home.path());
  const json answer = driver.call("no_such_command");
  EXPECT_EQ(answer, json::parse(R"({"id":1,"ok":false,"error":"Command no_such_command not found"})"));
  EXPECT_EQ(driver.call("List_projects")["error"], "Command List_projects not found");
  EXPECT_EQ(driver.finish(), 0);
  EXPECT_TRUE(fs::exists(home.path() / "app.vexa.orrin" / "vexa-orrin.db"));
}

TEST(DriverTest, BadLinesGetAnErrorLineAndTheDriverGoesOn) {
  test::TempDir home;
  test::DriverProcess driver(home.path());
  struct Case {
    const char* line;
    const char* answer;
  };
  const Case cases[] = {
      {"not json", R"({"id":null,"ok":false,"error":"the line is not valid JSON"})"},
      {"[1,2]", R"({"id":null,"ok":false,"error":"the line is not a JSON object"})"},
      {R"({"cmd":"list_projects"})", R"({"id":null,"ok":false,"error":"the request has no \"id\""})"},
      {R"({"id":"a"})", R"({"id":"a","ok":false,"error":"the request has no \"cmd\" text"})"},
      {R"({"id":7,"cmd":"x","args":[1]})", R"({"id":7,"ok":false,"error":"\"args\" is not a JSON object"})"},
  };
  for (const Case& c : cases) {
    driver.send_line(c.line);
    const auto line = driver.read_line();
    ASSERT_TRUE(line) << c.line;
    EXPECT_EQ(json::parse(*line), json::parse(c.answer)) << c.line;
  }
  EXPECT_EQ(driver.call("still_here")["error"], "Command still_here not found");
  EXPECT_EQ(driver.finish(), 0);
}

TEST(DriverTest, FailingSetupEndsTheStartWithItsText) {
  test::TempDir home;
  fs::create_directories(home.path() / "app.vexa.orrin" / "vexa-orrin.db");
  test::DriverProcess driver(home.path());
  EXPECT_EQ(driver.finish(), 1);
  const std::string err = driver.stderr_text();
  EXPECT_TRUE(err.starts_with("Failed to setup app: error encountered during setup hook: Storage error: ")) << err;
}

}  // namespace
}  // namespace vexa

namespace vexa {
namespace {

TEST(DriverTest, ConfigurationCommandsEndToEnd) {
  test::TempDir home;
  test::DriverProcess driver(home.path());
  const json project = driver.call("create_project", {{"name", "Corp"},
                                                      {"connection", {{"server", ""}, {"domain", "corp"}, {"username", "u"}}}});
  ASSERT_TRUE(project["ok"]) << project;
  const std::string project_id = project["value"]["id"];
  EXPECT_EQ(driver.call("list_projects")["value"], json::array({project["value"]}));
  const json plan = driver.call("create_plan", {{"projectId", project_id}, {"name", "Cleanup"}});
  const std::string plan_id = plan["value"]["id"];
  const json group = driver.call("create_group", {{"planId", plan_id},
                                                  {"draft", {{"attribute", "department"}, {"sourceValues", {"Vertieb", "Verkauf"}},
                                                             {"targetValue", "Vertrieb"}}}});
  ASSERT_TRUE(group["ok"]) << group;
  const json overlap = driver.call("create_group", {{"planId", plan_id},
                                                    {"draft", {{"attribute", "department"}, {"sourceValues", {"Verkauf"}},
                                                               {"targetValue", "Sales"}}}});
  EXPECT_EQ(overlap["error"], (json{{"code", "validation"},
                                     {"message", "Validation failed: 'Verkauf' already belongs to the group 'Vertrieb'"}}));
  EXPECT_EQ(driver.call("undo_plan_edit", {{"planId", plan_id}})["value"], json::parse(R"({"canUndo":false,"canRedo":true})"));
  EXPECT_EQ(driver.call("list_plans", {{"projectId", project_id}})["value"][0]["groupCount"], 0);
  EXPECT_EQ(driver.call("redo_plan_edit", {{"planId", plan_id}})["value"], json::parse(R"({"canUndo":true,"canRedo":false})"));
  EXPECT_EQ(driver.call("list_plans", {{"projectId", project_id}})["value"][0]["groupCount"], 1);
  const json deleted = driver.call("delete_group", {{"groupId", group["value"]["id"]}});
  EXPECT_EQ(deleted["ok"], true);
  EXPECT_EQ(deleted["value"], nullptr);
  EXPECT_EQ(driver.finish(), 0);
}

}  // namespace
}  // namespace vexa

namespace vexa {
namespace {

// The driver's test-only modify line: it changes the current connection's directory behind the
// program's back, and the program's next read sees the change.
TEST(DriverTest, TestModifyLineChangesTheConnectedDirectory) {
  test::TempDir home;
  test::DriverProcess driver(home.path());
  const auto line = [&](const std::string& text) {
    driver.send_line(text);
    const auto answer = driver.read_line();
    EXPECT_TRUE(answer) << text;
    return answer ? json::parse(*answer) : json();
  };

  EXPECT_EQ(line(R"({"id":1,"testModify":{"dn":"CN=x","attribute":"company","remove":null,"add":"A"}})"),
            json::parse(R"({"id":1,"ok":false,"error":"no directory is connected"})"));

  ASSERT_TRUE(driver.call("connect_demo")["ok"]);
  const json project = driver.call("create_project", {{"name", "Demo"},
                                                      {"connection", {{"server", ""}, {"domain", "MUSTER.TEST"}, {"username", ""}}}});
  const std::string project_id = project["value"]["id"];
  ASSERT_TRUE(driver.call("read_directory", {{"projectId", project_id}})["ok"]);
  const json holders =
      driver.call("users_with_values", {{"projectId", project_id}, {"attribute", "company"}, {"values", {"Muster Gmbh"}}});
  ASSERT_FALSE(holders["value"].empty()) << holders;
  const std::string dn = holders["value"][0]["dn"];

  const auto modify = [&](int id, const json& remove, const json& add) {
    const json request{{"id", id}, {"testModify", {{"dn", dn}, {"attribute", "company"}, {"remove", remove}, {"add", add}}}};
    return line(request.dump());
  };
  EXPECT_EQ(modify(2, "Muster Gmbh", "Muster AG"), json::parse(R"({"id":2,"ok":true,"value":{"outcome":"applied","message":""}})"));
  // The old value is gone now: the same request meets a conflict and changes nothing.
  EXPECT_EQ(modify(3, "Muster Gmbh", "Other"),
            json::parse(R"({"id":3,"ok":true,"value":{"outcome":"conflict","message":"Value 'Muster Gmbh' is not present"}})"));
  // Two values on a single-valued attribute are refused.
  EXPECT_EQ(modify(4, nullptr, "Second")["value"]["outcome"], "failed");

  struct Case {
    const char* line;
    const char* error;
  };
  const Case bad[] = {
      {R"({"id":5,"testModify":"x"})", R"("testModify" is not a JSON object)"},
      {R"({"id":6,"testModify":{"attribute":"company"}})", R"("testModify" needs the texts "dn" and "attribute")"},
      {R"({"id":7,"testModify":{"dn":"CN=x","attribute":"company","add":5}})", R"("remove" and "add" are texts or null)"},
  };
  for (const Case& c : bad) EXPECT_EQ(line(c.line)["error"], c.error) << c.line;

  ASSERT_TRUE(driver.call("read_directory", {{"projectId", project_id}})["ok"]);
  const json changed =
      driver.call("users_with_values", {{"projectId", project_id}, {"attribute", "company"}, {"values", {"Muster AG"}}});
  ASSERT_EQ(changed["value"].size(), 1u) << changed;
  EXPECT_EQ(changed["value"][0]["dn"], dn);
  EXPECT_EQ(changed["value"][0]["attributes"]["company"], json::array({"Muster AG"}));
  EXPECT_EQ(driver.finish(), 0);
}

}  // namespace
}  // namespace vexa
