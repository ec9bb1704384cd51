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
