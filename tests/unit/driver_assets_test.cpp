// The driver's asset requests: the same responses as the window's scheme, as JSON lines.

#include <gtest/gtest.h>

#include "shell/assets/asset_response_json.hpp"
#include "shell/assets/serve_asset.hpp"
#include "support/driver_process.hpp"
#include "support/temp_dir.hpp"

namespace vexa {
namespace {

using nlohmann::json;

// Ids run from 101 to 105, one per path. Each answer must equal what the in-process serve_asset
// gives for the same path, wrapped as id, ok true and value. That value is dumped and reparsed so
// both sides compare as parsed JSON. An array given as "asset" must then get an error line, and
// the driver must still exit with 0.
TEST(DriverAssetsTest, AnswersEachPathWithTheWindowsResponse) {
  test::TempDir home;
  test::DriverProcess driver(home.path());
  const char* const paths[] = {"/connect", "/", "/history/42", "/logo.png", "/index.html"};
  int id = 100;
  for (const char* path : paths) {
    driver.send_line(json{{"id", ++id}, {"asset", path}}.dump());
    const auto line = driver.read_line();
    ASSERT_TRUE(line) << path;
    const json expected{{"id", id},
                        {"ok", true},
                        {"value", json::parse(shell::assets::asset_response_json(shell::assets::serve_asset(path)).dump())}};
    EXPECT_EQ(json::parse(*line), expected) << path;
  }
  driver.send_line(R"({"id":"x","asset":["/connect"]})");
  const auto rejected = driver.read_line();
  ASSERT_TRUE(rejected);
  EXPECT_EQ(json::parse(*rejected), json::parse(R"({"id":"x","ok":false,"error":"\"asset\" is not a text"})"));
  EXPECT_EQ(driver.finish(), 0);
}

// Only the two ends of the policy are fixed: the prefix up to "'sha256-" and the suffix. The text
// between them is left unchecked.
TEST(DriverAssetsTest, ThePolicyHeaderComesWithConnect) {
  test::TempDir home;
  test::DriverProcess driver(home.path());
  driver.send_line(R"({"id":2,"asset":"/connect"})");
  const auto line = driver.read_line();
  ASSERT_TRUE(line);
  const json answer = json::parse(*line);
  EXPECT_EQ(answer["value"]["status"], 200);
  const std::string policy = answer["value"]["headers"]["Content-Security-Policy"];
  EXPECT_TRUE(policy.starts_with("default-src 'self'; script-src 'self' 'sha256-")) << policy;
  EXPECT_TRUE(policy.ends_with("; frame-ancestors 'none'")) << policy;
  EXPECT_EQ(driver.finish(), 0);
}

}  // namespace
}  // namespace vexa
