/*
 * Resolves a server to its TCP addresses and connects to the first that answers, with one deadline
 * across all of them. resolve_tcp feeds connect_tcp, which opens a non-blocking socket per address
 * and, through finish_connect and wait_ready, waits for the connect within that address's share of
 * the time. Socket closes each descriptor that is not handed on.
 */
#include "core/ad/ldap/tcp_connect.hpp"

#include <netdb.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

namespace vexa::core::ad::ldap {
namespace {

struct AddressesFree {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

bool lookup(const std::string& name, const std::string& service, std::vector<SocketAddress>& found) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  // The service is the decimal port, so no services lookup is needed.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* raw = nullptr;
  if (::getaddrinfo(name.c_str(), service.c_str(), &hints, &raw) != 0) return false;
  const std::unique_ptr<addrinfo, AddressesFree> list(raw);
  for (const addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
    // An entry too large for sockaddr_storage is skipped rather than copied past its end. A lookup
    // whose entries are all skipped counts as finding nothing.
    if (entry->ai_addrlen > sizeof(sockaddr_storage)) continue;
    SocketAddress address;
    std::memcpy(&address.storage, entry->ai_addr, entry->ai_addrlen);
    address.size = entry->ai_addrlen;
    found.push_back(address);
  }
  return !found.empty();
}

// The time left until `deadline` in whole milliseconds, rounded up, at most a minute per wait.
int milliseconds_until(Deadline deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Rounding up gives a 1 ms wait while 0.3 ms remain. The cap keeps the value within an int, and
  // wait_ready polls again for the rest, so 90 s left waits 60 s and then about 30 s.
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

// A started connection that is made before `deadline`; false when it failed or the time ran out.
bool finish_connect(int fd, Deadline deadline) {
  // Readiness for writing marks the end of a non-blocking connect, whether it succeeded or not;
  // SO_ERROR then tells which.
  if (!wait_ready(fd, POLLOUT, deadline)) return false;
  int error = 0;
  socklen_t size = sizeof error;
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
}

}  // namespace

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    // The old descriptor is closed before the other's is taken, and the other is left at -1 so
    // that it closes nothing.
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void Socket::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::vector<SocketAddress> resolve_tcp(std::string_view host, std::uint16_t port) {
  std::vector<SocketAddress> found;
  const std::string service = std::to_string(port);
  if (lookup(std::string(host), service, found)) return found;
  // The name is retried without its one trailing dot only when the name as given finds nothing.
  if (host.size() > 1 && host.ends_with('.')) lookup(std::string(host.substr(0, host.size() - 1)), service, found);
  return found;
}

bool wait_ready(int fd, short events, Deadline deadline) {
  while (true) {
    const int left = milliseconds_until(deadline);
    if (left == 0) return false;
    pollfd entry{fd, events, 0};
    const int rc = ::poll(&entry, 1, left);
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return false;
  }
}

ClientResult<Connected> connect_tcp(std::span<const SocketAddress> addresses, Deadline deadline) {
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    const auto now = Clock::now();
    // With 9 s left and three addresses, the first gets 3 s. If it is refused after 1 s, the
    // second gets 8 s / 2 = 4 s, and the last gets whatever is still left.
    if (now >= deadline) break;
    // This address's share: the time left, divided among it and the addresses after it.
    const Deadline turn_ends = now + (deadline - now) / static_cast<long>(addresses.size() - i);
    const SocketAddress& address = addresses[i];
    Socket socket(::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (socket.get() < 0) continue;
    const auto* target = reinterpret_cast<const sockaddr*>(&address.storage);
    if (::connect(socket.get(), target, address.size) == 0 ||
        (errno == EINPROGRESS && finish_connect(socket.get(), turn_ends))) {
      return Connected{std::move(socket), address};
    }
  }
  if (Clock::now() >= deadline) return std::unexpected(LdapFailure::timeout());
  return std::unexpected(LdapFailure::io(ldap_err2string(LDAP_SERVER_DOWN)));
}

}  // namespace vexa::core::ad::ldap
