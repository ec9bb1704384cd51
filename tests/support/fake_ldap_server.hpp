#pragma once
// A server on loopback that speaks just enough LDAP, and TLS, to answer a client the way a broken
// or hostile directory would: it reads whole requests and answers with whatever bytes a test
// gives. Each connection is served on a thread of its own by the test's `serve` function; when
// that returns, the connection stays open until the client closes it. The server stops (and
// every connection ends) when the object goes.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

struct gnutls_session_int;

namespace vexa::test {

// One accepted connection, as the serve function sees it.
class FakeConnection {
 public:
  FakeConnection(int fd, const std::filesystem::path& certificate, const std::filesystem::path& key);
  ~FakeConnection();
  FakeConnection(const FakeConnection&) = delete;
  FakeConnection& operator=(const FakeConnection&) = delete;

  // The next LDAP message from the client (one BER element, whole); empty when the client closed
  // the connection or sent something that is not one.
  std::string read_message();
  void write(std::string_view bytes);
  // The server's side of a TLS handshake with the fixture's certificate; false when it failed.
  bool start_tls();
  // Ends the connection at once; with `reset`, with a TCP reset instead of an orderly close.
  void close(bool reset = false);
  bool closed() const { return closed_; }

 private:
  bool read_exactly(char* into, std::size_t size);

  int fd_;
  std::filesystem::path certificate_, key_;
  struct Tls;
  std::unique_ptr<Tls> tls_;
  bool closed_ = false;
};

class FakeLdapServer {
 public:
  using Serve = std::function<void(FakeConnection&)>;

  // Listens on 127.0.0.1 (a free port). `certificate` and `key` (PEM files) are what start_tls
  // presents; they may be empty for a server that never does TLS.
  FakeLdapServer(Serve serve, std::filesystem::path certificate = {}, std::filesystem::path key = {});
  ~FakeLdapServer();
  FakeLdapServer(const FakeLdapServer&) = delete;
  FakeLdapServer& operator=(const FakeLdapServer&) = delete;

  std::uint16_t port() const { return port_; }
  // How many connections were accepted so far.
  int connections() const { return accepted_; }

 private:
  void accept_loop();

  Serve serve_;
  std::filesystem::path certificate_, key_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> accepted_ = 0;
  std::atomic<bool> stopping_ = false;
  std::mutex mutex_;
  std::vector<int> open_;  // the connections being served, to end them when the server stops
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// LDAP messages a fake server answers with (message id 1, as the first request of a client has).
// The StartTLS answer, with result code 0 (success).
std::string start_tls_success();
// An LDAPMessage header that announces `length` bytes in the four-byte long form
// (30 84 xx xx xx xx), with nothing after it.
std::string announced_message(std::uint32_t length);

}  // namespace vexa::test
