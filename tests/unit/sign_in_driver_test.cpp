// connect_directory through vexa-orrin-driver against the real test slapd: a password sign-in over
// LDAPS (the driver trusting the fixture's CA), and a wrong password that leaves it current.

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

#include "support/directory_servers.hpp"
#include "support/driver_process.hpp"
#include "support/temp_dir.hpp"

namespace vexa {
namespace {

using nlohmann::json;

TEST(SignInThroughTheDriver, PasswordSignInOverLdaps) {
  test::DirectoryServers& servers = test::DirectoryServers::shared();
  test::TempDir home;
  std::map<std::string, std::string> env = servers.client_environment();
  const char* asan = std::getenv("ASAN_OPTIONS");
  env["ASAN_OPTIONS"] = std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
  test::DriverProcess driver(home.path(), env, {"--extra-ca", servers.ca_file().string()});

  auto request = [&](std::string password) {
    return json{{"request",
                 {{"server", " dc1.corp.example.test\t"},
                  {"port", servers.ldaps_port()},
                  {"transport", "ldaps"},
                  {"authMethod", "explicitCredentials"},
                  {"domain", ""},
                  {"username", servers.value("USER_DN")},
                  {"password", std::move(password)},
                  {"baseDn", nullptr}}}};
  };

  const json connected = driver.call("connect_directory", request(servers.value("USER_PASSWORD")));
  ASSERT_EQ(connected["ok"], true) << connected;
  const json& connection = connected["value"];
  EXPECT_EQ(connection["provider"], "activeDirectory");
  EXPECT_EQ(connection["domain"], "CORP.EXAMPLE.TEST");
  EXPECT_EQ(connection["server"], "dc1.corp.example.test");  // trimmed
  EXPECT_EQ(connection["baseDn"], servers.value("BASE_DN"));
  EXPECT_EQ(connection["transport"], "LDAPS (TLS, certificate validated)");
  EXPECT_TRUE(connection["authenticatedAs"].get<std::string>().starts_with("dn:")) << connection;
  EXPECT_EQ(driver.call("connection_status")["value"], connection);

  const json refused = driver.call("connect_directory", request("not-" + servers.value("USER_PASSWORD")));
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["error"],
            json({{"code", "authentication"}, {"message", "Authentication failed: Invalid username or password"}}));
  EXPECT_EQ(driver.call("connection_status")["value"], connection);
  EXPECT_EQ(driver.finish(), 0) << driver.stderr_text();
}

}  // namespace
}  // namespace vexa
