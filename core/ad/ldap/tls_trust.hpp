#pragma once
// What a TLS connection trusts, set on the handle itself: the system trust store and, for test
// tools only, one extra CA; a valid chain and a matching host name are demanded; no CA folder, no
// client certificate, at least TLS 1.2; then a new TLS context is made from exactly these
// settings, so that ldap.conf, .ldaprc and the LDAPTLS_* variables have no say. Internal to the
// LDAP provider.

#include <filesystem>
#include <optional>
#include <string>

#include "core/ad/ldap/client.hpp"

namespace vexa::core::ad::ldap {

// The anchors of a connect: the system store file and the extra CA as PEM, read once.
struct TrustAnchors {
  std::string system_file;
  std::optional<std::string> extra_pem;
};

// Reads the extra CA (a PEM or DER file; its first certificate counts). Fails with a TLS failure.
ClientResult<TrustAnchors> load_trust_anchors(const std::optional<std::filesystem::path>& extra_ca);

// Sets the trust and the checks on the handle and makes its new TLS context.
ClientResult<void> apply_tls_trust(LDAP* ld, const TrustAnchors& anchors);

}  // namespace vexa::core::ad::ldap
