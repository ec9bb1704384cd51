#pragma once
// The Kerberos sign-in: a SASL GSSAPI bind (RFC 4752) with the user's credential cache, the
// service "ldap/" followed by the server as given (no canonicalisation of the name).
//
// On plain LDAP the bind must end with a confidentiality layer: the client asks for a strength of
// at least 56 and, after the bind, checks the strength that was negotiated; a connection that
// ended up weaker is never used. On TLS no layer is asked for (maximum strength 0) and the
// GSSAPI context is bound to the TLS channel (tls-server-end-point). Internal to the LDAP
// provider.

#include "core/ad/ldap/client.hpp"

namespace vexa::core::ad::ldap {

// The lowest strength that counts as sealed (SASL's "56 bits": DES and anything stronger).
inline constexpr unsigned kMinimumSealingStrength = 56;

// The SASL settings of the handle, set before the connection is made: the security properties,
// no canonicalisation, and channel binding on TLS.
ClientResult<void> set_sasl_options(LDAP* ld, bool tls);

// Runs the bind; each of its requests must be answered within the request time limit.
ClientResult<void> gssapi_bind(LDAP* ld, Clock::duration request_limit);

// The negotiated strength of the SASL layer (0: none).
unsigned sasl_strength(LDAP* ld);
// Whether the handle asks for tls-server-end-point channel bindings.
bool channel_binding_set(LDAP* ld);

}  // namespace vexa::core::ad::ldap
