#pragma once
// The hint that follows a failed connect whose failure text speaks of a certificate.

#include <string>
#include <string_view>

namespace vexa::core::ad::ldap {

// Begins with a blank and an en dash, so it reads on from the failure text.
inline constexpr std::string_view kCertificateHint =
    " \u2013 The domain controller's TLS certificate is not trusted by this PC or does not match the host "
    "name. Use the controller's full DNS name and make sure the issuing CA is trusted by Windows.";

// "Could not connect to URL: TEXT" followed by the hint when TEXT contains "certificate" (in lower
// case; "Certificate" does not count).
std::string connect_failure_text(std::string_view url, std::string_view failure_text);

}  // namespace vexa::core::ad::ldap
