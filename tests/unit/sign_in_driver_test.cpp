// connect_directory through vexa-orrin-driver against the real test slapd: a password sign-in over
// LDAPS (the driver trusting the fixture's CA), and a wrong password that leaves it current.

#include <gtest/gtest.h>

#include <cstdlib>

#include <fmt/format.h>
#include <map>
#include <string>

#include "support/directory_servers.hpp"
#include "support/driver_process.hpp"
#include "support/process_memory.hpp"
#include "support/temp_dir.hpp"

namespace vexa {
namespace {

using nlohmann::json;

// The environment of a driver that reaches the test servers under their DNS name.
std::map<std::string, std::string> driver_environment(const test::DirectoryServers& servers) {
  std::map<std::string, std::string> env = servers.client_environment();
  const char* asan = std::getenv("ASAN_OPTIONS");
  env["ASAN_OPTIONS"] = std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
  return env;
}

json password_request(const test::DirectoryServers& servers, std::string server, const std::string& transport,
                      std::string password) {
  return json{{"request",
               {{"server", std::move(server)},
                {"port", transport == "ldaps" ? servers.ldaps_port() : servers.ldap_port()},
                {"transport", transport},
                {"authMethod", "explicitCredentials"},
                {"domain", ""},
                {"username", servers.value("USER_DN")},
                {"password", std::move(password)},
                {"baseDn", nullptr}}}};
}

// A connect_directory line whose password is its last text, so that nothing read after it
// overwrites a copy that a buffer kept; answered by the driver to `id`.
json connect_with_password_last(test::DriverProcess& driver, long id, const test::DirectoryServers& servers,
                                const std::string& server, const std::string& transport, const std::string& password) {
  const nlohmann::ordered_json request{{"server", server},
                                       {"port", transport == "ldaps" ? servers.ldaps_port() : servers.ldap_port()},
                                       {"transport", transport},
                                       {"authMethod", "explicitCredentials"},
                                       {"domain", ""},
                                       {"username", servers.value("USER_DN")},
                                       {"baseDn", nullptr},
                                       {"password", password}};
  // Written with a blank after each separator, as many JSON writers do.
  std::string line = fmt::format(R"({{"id": {}, "cmd": "connect_directory", "args": {{"request": {{)", id);
  const char* separator = "";
  for (const auto& [key, value] : request.items()) {
    line += fmt::format("{}{}: {}", separator, json(key).dump(), value.dump());
    separator = ", ";
  }
  line += "}}}";
  driver.send_line(line);
  return driver.answer_to(id);
}

TEST(SignInThroughTheDriver, PasswordSignInOverLdaps) {
  test::DirectoryServers& servers = test::DirectoryServers::shared();
  test::TempDir home;
  test::DriverProcess driver(home.path(), driver_environment(servers), {"--extra-ca", servers.ca_file().string()});

  auto request = [&](std::string password) {
    return password_request(servers, " dc1.corp.example.test\t", "ldaps", std::move(password));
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

// The password of a sign-in, right or wrong, is in no byte of the driver's memory afterwards: not
// in the input buffer, the parse, the request's record, libldap's encoder or TLS. In a sanitizer
// build freed blocks are held back from reuse for a long time, so a copy that was freed without
// being wiped is still there to be found.
TEST(SignInThroughTheDriver, LeavesNoPasswordInTheDriversMemory) {
  test::DirectoryServers& servers = test::DirectoryServers::shared();
  test::TempDir home;
  test::DriverProcess driver(home.path(), driver_environment(servers), {"--extra-ca", servers.ca_file().string()});
  const std::string right = servers.value("USER_PASSWORD");
  const std::string wrong = "Wrong-but-Recognisable-Password-4711";
  const std::string unused = "Never-Sent-Recognisable-Password-0815";

  // One that no bind gets: the server is missing.
  const json incomplete = connect_with_password_last(driver, 1000, servers, "", "ldaps", unused);
  ASSERT_EQ(incomplete["error"]["code"], "validation") << incomplete;
  const json connected = connect_with_password_last(driver, 1001, servers, "dc1.corp.example.test", "ldaps", right);
  ASSERT_EQ(connected["ok"], true) << connected;
  const json refused = connect_with_password_last(driver, 1002, servers, "dc1.corp.example.test", "startTls", wrong);
  ASSERT_EQ(refused["error"]["message"], "Authentication failed: Invalid username or password") << refused;
  // Answered after the driver has read the lines before it: the binds' lines are dealt with.
  ASSERT_EQ(driver.call("list_projects")["ok"], true);

  // The sanitizer writes into the first 8 bytes of a block it takes back, so a copy at the start
  // of a freed block is found by the rest of the text.
  const auto scan = [&](const std::string& text) { return test::find_in_process_memory(driver.pid(), text.substr(8)); };
  // Right after the binds, and after many more commands, which could otherwise bring a copy back
  // into view or leave one where the scan finds it.
  for (const char* when : {"after the binds", "after 200 more commands"}) {
    SCOPED_TRACE(when);
    for (const std::string& password : {unused, right, wrong}) {
      EXPECT_EQ(scan(password), std::vector<std::string>{}) << password;
    }
    for (int i = 0; i < 100; ++i) {
      ASSERT_EQ(driver.call("connection_status")["ok"], true);
      ASSERT_EQ(driver.call("list_projects")["ok"], true);
    }
  }
  // The scan sees what is there: the user's DN came in the same lines and is kept, unwiped, in
  // the buffers that held it (it is no secret).
  EXPECT_FALSE(scan(servers.value("USER_DN")).empty());
  EXPECT_EQ(driver.finish(), 0) << driver.stderr_text();
}

}  // namespace
}  // namespace vexa
