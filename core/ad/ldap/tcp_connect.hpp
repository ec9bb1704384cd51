#pragma once
// The TCP connection of a connect, made by the provider itself rather than by libldap: libldap
// gives each address of a name the whole connect time limit, so a name with three addresses that
// never answer takes three times as long. Here one deadline covers every address tried, and each
// address gets an equal share of the time that is left when its turn comes, so that a later
// address is still tried when an earlier one never answers. Internal to the LDAP provider; any
// thread.

#include <sys/socket.h>

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ad/ldap/client.hpp"

namespace vexa::core::ad::ldap {

// An open socket, closed when it goes unless it was released.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { reset(); }

  int get() const { return fd_; }
  // Hands the descriptor over (to libldap, which closes it with its connection).
  int release() { return std::exchange(fd_, -1); }

 private:
  void reset();
  int fd_ = -1;
};

// One address of a server, as the resolver gave it.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t size = 0;
};

// The TCP addresses of `host` (a name, or an address without brackets) for `port`, in the
// resolver's order; empty when the name cannot be resolved. A name with a trailing dot is looked
// up as given and, when that finds nothing (a hosts file lists names without the dot), without it.
// The lookup itself is not bounded by any deadline.
std::vector<SocketAddress> resolve_tcp(std::string_view host, std::uint16_t port);

struct Connected {
  Socket socket;  // non-blocking
  SocketAddress address;
};

// A TCP connection to the first of `addresses` that accepts one before `deadline`. Fails with
// Timeout when the deadline has passed, else (nothing to try, every address refused or
// unreachable) with Io "Can't contact LDAP server".
ClientResult<Connected> connect_tcp(std::span<const SocketAddress> addresses, Deadline deadline);

// Waits until `fd` is ready for `events` (POLLIN, POLLOUT) or the deadline passes.
bool wait_ready(int fd, short events, Deadline deadline);

}  // namespace vexa::core::ad::ldap
