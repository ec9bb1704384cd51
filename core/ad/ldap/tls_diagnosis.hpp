#pragma once
// Why a TLS handshake failed. libldap (with GnuTLS) keeps no usable reason when it refuses a
// server certificate: it reports "Can't contact LDAP server" with "(unknown error code)". So after
// a handshake that failed once the TCP connection was up, a handshake of our own is made to the
// same address, with the same anchors and the same host name check, and GnuTLS's verification
// status says what is wrong ("The certificate is NOT trusted. The certificate issuer is
// unknown."). The probe sends nothing but the StartTLS request (for StartTLS) and the handshake,
// and never goes past the handshake. Internal to the LDAP provider.

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/ad/ldap/client.hpp"
#include "core/ad/ldap/tcp_connect.hpp"
#include "core/ad/ldap/tls_trust.hpp"

namespace vexa::core::ad::ldap {

// The TLS failure that a handshake at `address` with the name `host` (no brackets, no trailing
// dot) meets before `deadline`; none when the probe got no further than libldap did (no TCP
// connection, a refused StartTLS, no time left) or when its handshake succeeded.
std::optional<LdapFailure> diagnose_tls_failure(const SocketAddress& address, std::string_view host, bool start_tls,
                                                const TrustAnchors& anchors, Deadline deadline);

}  // namespace vexa::core::ad::ldap
