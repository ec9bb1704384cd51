/*
 * Runs a TLS handshake of its own to learn why libldap's handshake failed. diagnose_tls_failure
 * connects to the one address and, when asked, sends StartTLS through send_all and receive and
 * checks the answer in start_tls. It then builds GnuTLS credentials and a session from the same
 * trust anchors and runs a non-blocking handshake. A step that fails before the handshake gives no
 * diagnosis; only a handshake failure is returned. unique_ptr deleters free every handle on every
 * return.
 */
#include "core/ad/ldap/tls_diagnosis.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <memory>
#include <string>

#include <gnutls/gnutls.h>

#include "core/model/text.hpp"

namespace vexa::core::ad::ldap {
namespace {

// The StartTLS extended request (RFC 4511 4.14.1) with message id 1, in BER.
constexpr std::string_view kStartTlsRequest =
    "\x30\x1d\x02\x01\x01\x77\x18\x80\x16"
    "1.3.6.1.4.1.1466.20037";

struct SessionDeinit {
  void operator()(gnutls_session_int* session) const { gnutls_deinit(session); }
};
struct CredentialsFree {
  void operator()(gnutls_certificate_credentials_st* credentials) const {
    gnutls_certificate_free_credentials(credentials);
  }
};

bool send_all(int fd, std::string_view bytes, Deadline deadline) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE. A send of 0
    // bytes counts as a failure.
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    } else if (sent < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!wait_ready(fd, POLLOUT, deadline)) return false;
    } else {
      return false;
    }
  }
  return true;
}

bool receive(int fd, unsigned char* into, std::size_t size, Deadline deadline) {
  while (size > 0) {
    // A return of 0 means the server closed the connection before the whole answer arrived, which
    // fails the read.
    const ssize_t got = ::recv(fd, into, size, 0);
    if (got > 0) {
      into += got;
      size -= static_cast<std::size_t>(got);
    } else if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!wait_ready(fd, POLLIN, deadline)) return false;
    } else {
      return false;
    }
  }
  return true;
}

// Sends StartTLS and reads the answer; true when the server agreed (result code 0).
bool start_tls(int fd, Deadline deadline) {
  if (!send_all(fd, kStartTlsRequest, deadline)) return false;
  // LDAPMessage: SEQUENCE, its length (short form, or long form of up to 4 bytes), the content.
  std::array<unsigned char, 2> head{};
  if (!receive(fd, head.data(), head.size(), deadline) || head[0] != 0x30) return false;
  std::size_t length = head[1];
  // With the high bit set, the low bits count the length bytes that follow. For example, 0x82
  // followed by 0x01 0x00 gives a length of 256.
  if ((head[1] & 0x80) != 0) {
    const std::size_t bytes = head[1] & 0x7f;
    if (bytes == 0 || bytes > 4) return false;
    std::array<unsigned char, 4> octets{};
    if (!receive(fd, octets.data(), bytes, deadline)) return false;
    length = 0;
    for (std::size_t i = 0; i < bytes; ++i) length = (length << 8) | octets[i];
  }
  // The bounds keep the allocation small and let the first checks below read inside the content.
  if (length < 8 || length > 65536) return false;
  std::string content(length, '\0');
  if (!receive(fd, reinterpret_cast<unsigned char*>(content.data()), length, deadline)) return false;
  // messageID INTEGER, then [APPLICATION 24] ExtendedResponse whose first element is the
  // resultCode ENUMERATED.
  const auto byte = [&](std::size_t at) -> std::size_t { return static_cast<unsigned char>(content[at]); };
  if (byte(0) != 0x02) return false;
  // Skips the messageID's tag, its length byte and its value; a one-byte id gives at = 3.
  std::size_t at = 2 + byte(1);
  if (at + 2 >= length || byte(at) != 0x78) return false;
  at += 1;
  // A long-form length of the ExtendedResponse is skipped by its count of length bytes, and then
  // the length byte itself is skipped.
  if ((byte(at) & 0x80u) != 0) at += byte(at) & 0x7fu;
  at += 1;
  // The resultCode must be an ENUMERATED of one byte, whose value 0 means the server agreed.
  if (at + 2 >= length || byte(at) != 0x0a || byte(at + 1) != 0x01) return false;
  return byte(at + 2) == 0;
}

}  // namespace

std::optional<LdapFailure> diagnose_tls_failure(const SocketAddress& address, std::string_view host, bool start_tls_first,
                                                const TrustAnchors& anchors, Deadline deadline) {
  auto connected = connect_tcp(std::span(&address, 1), deadline);
  if (!connected) return std::nullopt;
  // The socket is moved into a local so that it is closed on every return from here on.
  const Socket socket = std::move(connected->socket);
  if (start_tls_first && !start_tls(socket.get(), deadline)) return std::nullopt;

  gnutls_certificate_credentials_t raw_credentials = nullptr;
  if (gnutls_certificate_allocate_credentials(&raw_credentials) < 0) return std::nullopt;
  const std::unique_ptr<gnutls_certificate_credentials_st, CredentialsFree> credentials(raw_credentials);
  if (gnutls_certificate_set_x509_trust_file(credentials.get(), anchors.system_file.c_str(), GNUTLS_X509_FMT_PEM) <
      0) {
    return std::nullopt;
  }
  // The extra CA is added from memory next to the system file, so the probe trusts the same
  // anchors that apply_tls_trust gives libldap.
  if (anchors.extra_pem) {
    gnutls_datum_t pem{reinterpret_cast<unsigned char*>(const_cast<char*>(anchors.extra_pem->data())),
                       static_cast<unsigned>(anchors.extra_pem->size())};
    if (gnutls_certificate_set_x509_trust_mem(credentials.get(), &pem, GNUTLS_X509_FMT_PEM) < 0) return std::nullopt;
  }

  gnutls_session_t raw_session = nullptr;
  // The session is non-blocking because the socket from connect_tcp is; the loop below does the
  // waiting.
  if (gnutls_init(&raw_session, GNUTLS_CLIENT | GNUTLS_NONBLOCK) < 0) return std::nullopt;
  const std::unique_ptr<gnutls_session_int, SessionDeinit> session(raw_session);
  const std::string name(host);
  in6_addr scratch{};
  const bool is_address = inet_pton(AF_INET, name.c_str(), &scratch) == 1 || inet_pton(AF_INET6, name.c_str(), &scratch) == 1;
  // Server name indication carries DNS names, so it is sent only when the host is not an address.
  if (!is_address) gnutls_server_name_set(session.get(), GNUTLS_NAME_DNS, name.data(), name.size());
  if (gnutls_set_default_priority(session.get()) < 0) return std::nullopt;
  if (gnutls_credentials_set(session.get(), GNUTLS_CRD_CERTIFICATE, credentials.get()) < 0) return std::nullopt;
  // The chain and the host name (an address is matched against the IP entries) in one check.
  gnutls_session_set_verify_cert(session.get(), name.c_str(), 0);
  gnutls_transport_set_int(session.get(), socket.get());

  int rc = 0;
  do {
    rc = gnutls_handshake(session.get());
    if (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED) {
      // A direction of 0 means GnuTLS was waiting to read.
      const short direction = gnutls_record_get_direction(session.get()) == 0 ? POLLIN : POLLOUT;
      if (!wait_ready(socket.get(), direction, deadline)) return std::nullopt;
    }
  } while (rc < 0 && gnutls_error_is_fatal(rc) == 0);

  if (rc == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR) {
    gnutls_datum_t text{};
    // The status bits say which checks failed, and the printed text describes them.
    const unsigned status = gnutls_session_get_verify_cert_status(session.get());
    if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0) < 0) {
      return LdapFailure::tls("the certificate could not be verified");
    }
    std::string reason(reinterpret_cast<const char*>(text.data), text.size);
    (gnutls_free)(text.data);
    return LdapFailure::tls(std::string(model::trim_unicode_whitespace(reason)));
  }
  // Any other fatal error is described by GnuTLS's text for its code.
  if (rc < 0) return LdapFailure::tls(gnutls_strerror(rc));
  return std::nullopt;
}

}  // namespace vexa::core::ad::ldap
