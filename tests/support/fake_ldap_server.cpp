/*
 * Serves loopback TCP connections with behaviour that the test writes: an accept thread wraps each
 * socket in a FakeConnection and runs the test's serve function on it, in a worker thread of its
 * own. FakeConnection reads whole BER messages and writes raw bytes, either over the socket or,
 * after start_tls, over a GnuTLS server session. mutex_ guards open_ and workers_, which the
 * accept thread and the workers share, so the destructor can end every connection and join every
 * thread.
 */
#include "support/fake_ldap_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include <gnutls/gnutls.h>

namespace vexa::test {

struct FakeConnection::Tls {
  gnutls_certificate_credentials_t credentials = nullptr;
  gnutls_session_t session = nullptr;
  // The session is released before the credentials it was given.
  ~Tls() {
    if (session != nullptr) gnutls_deinit(session);
    if (credentials != nullptr) gnutls_certificate_free_credentials(credentials);
  }
};

FakeConnection::FakeConnection(int fd, const std::filesystem::path& certificate, const std::filesystem::path& key)
    : fd_(fd), certificate_(certificate), key_(key) {}

FakeConnection::~FakeConnection() = default;

bool FakeConnection::read_exactly(char* into, std::size_t size) {
  while (size > 0) {
    ssize_t got = 0;
    if (tls_) {
      got = gnutls_record_recv(tls_->session, into, size);
      // Retryable GnuTLS codes loop again; 0 or any other negative code ends the read as a closed
      // connection.
      if (got == GNUTLS_E_AGAIN || got == GNUTLS_E_INTERRUPTED) continue;
    } else {
      got = ::recv(fd_, into, size, 0);
      if (got < 0 && errno == EINTR) continue;
    }
    if (got <= 0) return false;
    into += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

std::string FakeConnection::read_message() {
  char head[2];
  if (!read_exactly(head, 2) || head[0] != 0x30) return {};
  // In the short form the second byte is the length itself, so 30 05 means five bytes follow. In
  // the long form, 0x82 followed by 01 00 gives a length of 256, read from two bytes.
  std::size_t length = static_cast<unsigned char>(head[1]);
  std::string message(head, 2);
  if ((length & 0x80) != 0) {
    const std::size_t bytes = length & 0x7f;
    if (bytes == 0 || bytes > 4) return {};
    char octets[4];
    if (!read_exactly(octets, bytes)) return {};
    message.append(octets, bytes);
    length = 0;
    for (std::size_t i = 0; i < bytes; ++i) length = (length << 8) | static_cast<unsigned char>(octets[i]);
  }
  // Lengths above 1 MiB are refused before anything is allocated.
  if (length > (1 << 20)) return {};
  std::string content(length, '\0');
  if (!read_exactly(content.data(), length)) return {};
  return message + content;
}

void FakeConnection::write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t sent = 0;
    if (tls_) {
      sent = gnutls_record_send(tls_->session, bytes.data(), bytes.size());
      if (sent == GNUTLS_E_AGAIN || sent == GNUTLS_E_INTERRUPTED) continue;
    } else {
      // MSG_NOSIGNAL keeps a vanished client from raising SIGPIPE in the test process.
      sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
    }
    if (sent <= 0) return;  // the client has gone; what it does then is the test's subject
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

bool FakeConnection::start_tls() {
  // The handles live in a local until the handshake succeeds, so an early return frees them and
  // leaves tls_ unset.
  auto tls = std::make_unique<Tls>();
  if (gnutls_certificate_allocate_credentials(&tls->credentials) < 0) return false;
  if (gnutls_certificate_set_x509_key_file(tls->credentials, certificate_.c_str(), key_.c_str(), GNUTLS_X509_FMT_PEM) <
      0) {
    return false;
  }
  if (gnutls_init(&tls->session, GNUTLS_SERVER) < 0) return false;
  if (gnutls_set_default_priority(tls->session) < 0) return false;
  if (gnutls_credentials_set(tls->session, GNUTLS_CRD_CERTIFICATE, tls->credentials) < 0) return false;
  gnutls_transport_set_int(tls->session, fd_);
  int rc = 0;
  do {
    rc = gnutls_handshake(tls->session);
  } while (rc < 0 && gnutls_error_is_fatal(rc) == 0);
  if (rc < 0) return false;
  tls_ = std::move(tls);
  return true;
}

void FakeConnection::close(bool reset) {
  if (reset) {
    // A zero linger time makes the close of the descriptor (by the server, right after the serve
    // function) send a reset.
    const linger abort_at_once{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort_at_once, sizeof abort_at_once);
  } else {
    ::shutdown(fd_, SHUT_RDWR);
  }
  // The descriptor itself stays open: closed_ only ends the worker's drain loop, and the worker
  // then closes it.
  closed_ = true;
}

FakeLdapServer::FakeLdapServer(Serve serve, std::filesystem::path certificate, std::filesystem::path key)
    : serve_(std::move(serve)), certificate_(std::move(certificate)), key_(std::move(key)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw std::runtime_error("cannot make the fake server's socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ::close(listener_);
    throw std::runtime_error("cannot listen on loopback");
  }
  // The zero port of the value-initialised address lets the kernel pick a free one, which
  // getsockname has just read back.
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeLdapServer::~FakeLdapServer() {
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  // Shutting the listener down makes the blocked accept4 fail. Joining the acceptor first means
  // that no worker is added to workers_ after this point.
  acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    // Shutting down each open socket ends the reads that serve functions and drain loops are
    // blocked in, so the joins below can finish.
    for (const int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  for (std::thread& worker : workers_) worker.join();
  ::close(listener_);
}

void FakeLdapServer::accept_loop() {
  while (!stopping_) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;  // the listener was shut down
    }
    ++accepted_;
    // The lock covers both the push and the thread start, so the worker's later erase always finds
    // fd in open_.
    std::lock_guard lock(mutex_);
    open_.push_back(fd);
    workers_.emplace_back([this, fd] {
      {
        FakeConnection connection(fd, certificate_, key_);
        serve_(connection);
        // Unless the serve function ended it, the connection stays until the client has closed it
        // (or the server stops).
        char drain[4096];
        while (!connection.closed() && ::recv(fd, drain, sizeof drain, 0) > 0) {
        }
      }
      // The connection, and any TLS session with it, is destroyed at the end of the block, before
      // the descriptor is removed from open_ and closed.
      std::lock_guard served(mutex_);
      open_.erase(std::ranges::find(open_, fd));
      ::close(fd);
    });
  }
}

std::string start_tls_success() {
  // The explicit count keeps the literal's embedded zero bytes, where the one-argument constructor
  // would stop at the first.
  return std::string("\x30\x24\x02\x01\x01\x78\x1f\x0a\x01\x00\x04\x00\x04\x00\x8a\x16", 16) + "1.3.6.1.4.1.1466.20037";
}

std::string announced_message(std::uint32_t length) {
  std::string header("\x30\x84", 2);
  // The bytes go most significant first, so a length of 300 gives 30 84 00 00 01 2C.
  for (int shift = 24; shift >= 0; shift -= 8) header.push_back(static_cast<char>((length >> shift) & 0xff));
  return header;
}

}  // namespace vexa::test
