/*
 * Maps each LdapFailure to the one line of text the program shows, choosing the prefix by the
 * failure's kind and adding the detail where that kind carries one.
 */
#include "core/ad/ldap/ldap_error.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "core/model/text.hpp"

namespace vexa::core::ad::ldap {

std::string ldap_error_text(const LdapFailure& failure) {
  const std::string& detail = failure.detail();
  switch (failure.kind()) {
    case LdapFailure::Kind::Result:
      // Emptiness is tested on the detail as received, before trimming; code 49 with " bad
      // password\n" gives "LDAP result code 49: bad password".
      if (detail.empty()) return fmt::format("LDAP result code {}", failure.code());
      return fmt::format("LDAP result code {}: {}", failure.code(), model::trim_unicode_whitespace(detail));
    // Client failures show the library's message untrimmed, after a fixed prefix per kind.
    case LdapFailure::Kind::Io: return fmt::format("I/O error: {}", detail);
    case LdapFailure::Kind::OpSend: return fmt::format("op send error: {}", detail);
    case LdapFailure::Kind::ResultRecv: return fmt::format("result recv error: {}", detail);
    case LdapFailure::Kind::IdScrubSend: return fmt::format("id scrub send error: {}", detail);
    case LdapFailure::Kind::Timeout: return fmt::format("timeout: {}", detail);
    case LdapFailure::Kind::UrlParse: return fmt::format("url parse error: {}", detail);
    case LdapFailure::Kind::Tls: return fmt::format("TLS error: {}", detail);
    case LdapFailure::Kind::Gssapi: return fmt::format("GSSAPI operation error: {}", detail);
    // These kinds carry no detail, so their text is fixed.
    case LdapFailure::Kind::NoToken: return "no token received from acceptor";
    case LdapFailure::Kind::PrematureEnd: return "premature end of search stream";
    case LdapFailure::Kind::AdapterInit: return fmt::format("adapter init error: {}", detail);
    case LdapFailure::Kind::Utf8: return "utf8 decoding error";
  }
  // Every enumerator returns above; only a kind value outside the enumeration gets here.
  std::abort();
}

}  // namespace vexa::core::ad::ldap
