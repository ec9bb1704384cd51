/*
 * Builds the message of a failed connect, adding the certificate hint when the failure text
 * mentions a certificate.
 */
#include "core/ad/ldap/certificate_hint.hpp"

#include <fmt/format.h>

namespace vexa::core::ad::ldap {

std::string connect_failure_text(std::string_view url, std::string_view failure_text) {
  const bool hint = failure_text.find("certificate") != std::string_view::npos;
  return fmt::format("Could not connect to {}: {}{}", url, failure_text, hint ? kCertificateHint : "");
}

}  // namespace vexa::core::ad::ldap
