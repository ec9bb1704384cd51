// connect_directory through vexa-orrin-driver against the real test slapd: a password sign-in over
// LDAPS (the driver trusting the fixture's CA), and a wrong password that leaves it current.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <vector>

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

  // The fully qualified name with the root's dot at its end.
  const json absolute = driver.call("connect_directory", password_request(servers, "dc1.corp.example.test.", "ldaps",
                                                                          servers.value("USER_PASSWORD")));
  ASSERT_EQ(absolute["ok"], true) << absolute;
  EXPECT_EQ(absolute["value"]["server"], "dc1.corp.example.test.");
  EXPECT_EQ(driver.finish(), 0) << driver.stderr_text();
}

// Listening sockets on loopback addresses (one port) whose accept queues are full: every further
// SYN is dropped, as by a server behind a firewall that drops packets.
class DeadAddresses {
 public:
  // On `port`, or on a free one when it is 0.
  explicit DeadAddresses(std::vector<const char*> addresses, std::uint16_t port = 0) : addresses_(std::move(addresses)) {
    for (int attempt = 0; attempt < 20 && listeners_.empty(); ++attempt) open_listeners(port);
    if (listeners_.empty()) throw std::runtime_error("no free port on the dead addresses");
    for (const int listener : listeners_) fill(listener);
  }
  ~DeadAddresses() {
    for (const int fd : fds_) ::close(fd);
  }
  DeadAddresses(const DeadAddresses&) = delete;
  DeadAddresses& operator=(const DeadAddresses&) = delete;

  std::uint16_t port() const { return port_; }
  // Whether a new connection to `address` is left unanswered for 300 ms.
  bool drops_syn(const char* address) const {
    const int probe = client(address);
    pollfd entry{probe, POLLOUT, 0};
    const bool answered = ::poll(&entry, 1, 300) > 0;
    ::close(probe);
    return !answered;
  }

 private:
  static sockaddr_in address_of(const char* text, std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, text, &address.sin_addr);
    return address;
  }

  void open_listeners(std::uint16_t port) {
    std::vector<int> opened;
    for (const char* text : addresses_) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address = address_of(text, port);
      socklen_t size = sizeof address;
      if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd, 0) != 0) {
        ::close(fd);
        for (const int other : opened) ::close(other);
        return;
      }
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
      port = ntohs(address.sin_port);
      opened.push_back(fd);
    }
    listeners_ = opened;
    fds_ = opened;
    port_ = port;
  }

  int client(const char* text) const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const sockaddr_in address = address_of(text, port_);
    ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    return fd;
  }

  // Connections that are never accepted, until one is no longer answered.
  void fill(int listener) {
    sockaddr_in bound{};
    socklen_t size = sizeof bound;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &size);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &bound.sin_addr, text, sizeof text);
    for (int i = 0; i < 8; ++i) {
      const int fd = client(text);
      fds_.push_back(fd);
      pollfd entry{fd, POLLOUT, 0};
      if (::poll(&entry, 1, 200) == 0) return;
    }
  }

  std::vector<const char*> addresses_;
  std::vector<int> listeners_;
  std::vector<int> fds_;
  std::uint16_t port_ = 0;
};

std::map<std::string, std::string> resolving_with(const std::filesystem::path& hosts) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  return {{"LD_PRELOAD", "libnss_wrapper.so"},
          {"NSS_WRAPPER_HOSTS", hosts.string()},
          {"NSS_WRAPPER_DISABLE_DEEPBIND", "1"},
          {"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0"}};
}

// One time limit for the whole connect: a name with three addresses that never answer is given up
// after 10 seconds, not after 10 seconds for each address.
TEST(SignInThroughTheDriver, GivesUpOnANameOfThreeDeadAddressesWithinTheConnectLimit) {
  const DeadAddresses dead({"127.0.0.5", "127.0.0.6", "127.0.0.7"});
  for (const char* address : {"127.0.0.5", "127.0.0.6", "127.0.0.7"}) ASSERT_TRUE(dead.drops_syn(address)) << address;
  test::TempDir home;
  const std::filesystem::path hosts = home.path() / "hosts";
  std::ofstream(hosts) << "127.0.0.5 dead.example.test\n127.0.0.6 dead.example.test\n127.0.0.7 dead.example.test\n";
  test::DriverProcess driver(home.path(), resolving_with(hosts));
  ASSERT_EQ(driver.call("list_projects")["ok"], true);  // started

  const auto started = std::chrono::steady_clock::now();
  const json answer = driver.call("connect_directory", {{"request",
                                                         {{"server", "dead.example.test"},
                                                          {"port", dead.port()},
                                                          {"transport", "ldaps"},
                                                          {"authMethod", "integratedWindows"},
                                                          {"domain", ""},
                                                          {"username", ""}}}});
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(answer["error"]["message"],
            fmt::format("Directory error: Could not connect to ldaps://dead.example.test:{}: timeout: deadline has elapsed",
                        dead.port()));
  EXPECT_GE(took, std::chrono::milliseconds(9'500));
  EXPECT_LT(took, std::chrono::seconds(11));
  EXPECT_EQ(driver.finish(), 0) << driver.stderr_text();
}

// Each address gets its share of the time left: a dead address before a live one costs its share,
// and the live one is still reached.
TEST(SignInThroughTheDriver, ReachesALiveAddressAfterADeadOne) {
  test::DirectoryServers& servers = test::DirectoryServers::shared();
  const DeadAddresses dead({"127.0.0.5"}, servers.ldaps_port());
  ASSERT_TRUE(dead.drops_syn("127.0.0.5"));
  test::TempDir home;
  const std::filesystem::path hosts = home.path() / "hosts";
  std::ofstream(hosts) << "127.0.0.5 dc1.corp.example.test\n127.0.0.1 dc1.corp.example.test\n";
  test::DriverProcess driver(home.path(), resolving_with(hosts), {"--extra-ca", servers.ca_file().string()});
  const auto started = std::chrono::steady_clock::now();
  const json connected = driver.call(
      "connect_directory", password_request(servers, "dc1.corp.example.test", "ldaps", servers.value("USER_PASSWORD")));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(connected["ok"], true) << connected;
  EXPECT_GE(took, std::chrono::milliseconds(4'500));  // the dead address's half of the limit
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
  for (const int commands : {0, 200}) {
    SCOPED_TRACE(commands == 0 ? "after the binds" : "after 200 more commands");
    for (int i = 0; i < commands / 2; ++i) {
      ASSERT_EQ(driver.call("connection_status")["ok"], true);
      ASSERT_EQ(driver.call("list_projects")["ok"], true);
    }
    for (const std::string& password : {unused, right, wrong}) {
      EXPECT_EQ(scan(password), std::vector<std::string>{}) << password;
    }
  }
  // The scan sees what is there: the user's DN came in the same lines and is kept, unwiped, in
  // the buffers that held it (it is no secret).
  EXPECT_FALSE(scan(servers.value("USER_DN")).empty());
  EXPECT_EQ(driver.finish(), 0) << driver.stderr_text();
}

}  // namespace
}  // namespace vexa
