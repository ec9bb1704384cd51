#pragma once
// The LDAP URL of a connect. libldap takes a list of URLs separated by commas or blanks and reads
// options after "?", so the server text is accepted only when it is one plain host: a host name,
// an IPv4 address or an IPv6 address in brackets. Pure functions, any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/ad/ldap/ldap_error.hpp"

namespace vexa::core::ad::ldap {

// "scheme://server:port" with the server text as given (also for a text that is refused, so that
// the failure can name the URL that was asked for).
std::string format_url(std::string_view scheme, std::string_view server, std::uint16_t port);

// None when `server` is a host name (labels of letters, digits, "-" and "_", 1 to 63 characters,
// not beginning or ending with "-", at most 253 characters, the last label not all digits, and
// optionally one dot at the end, as a fully qualified name may have; an internationalised name in
// its ASCII form), a dotted IPv4 address, or a bracketed IPv6 address; else the UrlParse failure.
std::optional<LdapFailure> check_server(std::string_view server);

// The server text without the dot that may end a fully qualified name. The certificate check and
// the Kerberos service name use this form: neither a certificate nor a principal has the dot.
std::string_view without_trailing_dot(std::string_view server);

// The host as the TLS check and the socket see it: the server text without IPv6 brackets.
std::string_view host_of(std::string_view server);

}  // namespace vexa::core::ad::ldap
