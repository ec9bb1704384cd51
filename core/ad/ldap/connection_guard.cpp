#include "core/ad/ldap/connection_guard.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include <fmt/format.h>

namespace vexa::core::ad::ldap {

ConnectionGuard::ConnectionGuard() {
  callbacks_.lc_add = &ConnectionGuard::on_add;
  callbacks_.lc_del = &ConnectionGuard::on_del;
  callbacks_.lc_arg = this;
}

ConnectionGuard::~ConnectionGuard() { settle(); }

ClientResult<void> ConnectionGuard::install(LDAP* ld) {
  const int rc = ldap_set_option(ld, LDAP_OPT_CONNECT_CB, &callbacks_);
  if (rc != LDAP_OPT_SUCCESS) {
    return std::unexpected(LdapFailure::io(fmt::format("cannot watch the connection: {}", ldap_err2string(rc))));
  }
  return {};
}

// The handle's one connection is the socket it was made with; any connection that libldap opens
// by itself would be unbound and unprotected.
int ConnectionGuard::on_add(LDAP*, Sockbuf*, LDAPURLDesc*, sockaddr*, ldap_conncb*) { return -1; }

void ConnectionGuard::adopt(int fd) {
  std::lock_guard lock(mutex_);
  socket_ = fd;
  if (settled_) return;
  fd_ = fd;
}

void ConnectionGuard::on_del(LDAP*, Sockbuf* sb, ldap_conncb* context) {
  auto* self = static_cast<ConnectionGuard*>(context->lc_arg);
  if (sb == nullptr) return;  // a handle is being freed; its connection was dealt with before
  std::lock_guard lock(self->mutex_);
  int fd = -1;
  ber_sockbuf_ctrl(sb, LBER_SB_OPT_GET_FD, &fd);
  // libldap closes the socket after this; nothing here may touch the number again.
  if (fd == self->fd_) self->fd_ = -1;
  if (fd == self->socket_) self->socket_ = -1;
}

void ConnectionGuard::arm(Deadline deadline) {
  std::lock_guard lock(mutex_);
  if (watchdog_.joinable() || settled_) return;
  watchdog_ = std::thread([this, deadline] { watch(deadline); });
}

void ConnectionGuard::watch(Deadline deadline) {
  std::unique_lock lock(mutex_);
  if (changed_.wait_until(lock, deadline, [this] { return settled_; })) return;
  fired_ = true;
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void ConnectionGuard::settle() {
  std::thread watchdog;
  {
    std::lock_guard lock(mutex_);
    settled_ = true;
    fd_ = -1;
    watchdog = std::move(watchdog_);
  }
  changed_.notify_all();
  if (watchdog.joinable()) watchdog.join();
}

bool ConnectionGuard::fired() const {
  std::lock_guard lock(mutex_);
  return fired_;
}

bool ConnectionGuard::server_closed() const {
  // Under the mutex: on_del takes it before libldap closes the socket, so the number is still
  // this connection's while it is held.
  std::lock_guard lock(mutex_);
  if (socket_ < 0) return false;
  pollfd watched{socket_, POLLRDHUP, 0};
  int ready = 0;
  do {
    ready = ::poll(&watched, 1, 0);
  } while (ready < 0 && errno == EINTR);
  // Readable data alone is no end: it is the answer of a request that runs meanwhile.
  return ready > 0 && (watched.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

}  // namespace vexa::core::ad::ldap
