/*
 * Turns the trust anchors of a connect into settings on a libldap handle. load_trust_anchors reads
 * the optional extra CA once, as PEM, through certificate_as_pem. apply_tls_trust then points the
 * handle at the system store, or at a CombinedBundle file holding the store plus the extra CA. It
 * clears the settings a configuration could add, sets the checks and makes the new TLS context,
 * which reads the CA file; the bundle therefore lives until that call has returned.
 */
#include "core/ad/ldap/tls_trust.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <iterator>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include "core/ad/ldap/ldap_directory.hpp"
#include "core/model/try.hpp"

namespace vexa::core::ad::ldap {
namespace {

struct CertificateDeinit {
  void operator()(gnutls_x509_crt_int* certificate) const { gnutls_x509_crt_deinit(certificate); }
};
using CertificatePtr = std::unique_ptr<gnutls_x509_crt_int, CertificateDeinit>;

ClientResult<std::string> certificate_as_pem(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected(LdapFailure::tls(fmt::format("cannot read the trusted CA file {}", file.string())));
  std::ostringstream read;
  read << in.rdbuf();
  const std::string bytes = std::move(read).str();
  // gnutls_datum_t holds its size as unsigned, so a larger file could not be passed whole.
  if (bytes.size() > std::numeric_limits<unsigned>::max()) {
    return std::unexpected(LdapFailure::tls(fmt::format("the trusted CA file {} is too large", file.string())));
  }

  gnutls_x509_crt_t raw = nullptr;
  if (gnutls_x509_crt_init(&raw) < 0) std::abort();
  const CertificatePtr certificate(raw);
  gnutls_datum_t data{reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.data())),
                      static_cast<unsigned>(bytes.size())};
  // PEM is tried first and DER after. Either way only the one certificate imported is kept, and it
  // is exported again as PEM so that it can be appended to a PEM store.
  int rc = gnutls_x509_crt_import(certificate.get(), &data, GNUTLS_X509_FMT_PEM);
  if (rc < 0) rc = gnutls_x509_crt_import(certificate.get(), &data, GNUTLS_X509_FMT_DER);
  if (rc < 0) {
    return std::unexpected(LdapFailure::tls(
        fmt::format("the trusted CA file {} holds no certificate: {}", file.string(), gnutls_strerror(rc))));
  }
  gnutls_datum_t pem{};
  rc = gnutls_x509_crt_export2(certificate.get(), GNUTLS_X509_FMT_PEM, &pem);
  if (rc < 0) return std::unexpected(LdapFailure::tls(gnutls_strerror(rc)));
  std::string out(reinterpret_cast<const char*>(pem.data), pem.size);
  (gnutls_free)(pem.data);
  return out;
}

// A private file holding the system store and the extra CA, removed when the object goes. libldap
// reads a CA file when it makes the context; an in-memory CA (LDAP_OPT_X_TLS_CACERT) would do
// as well, but libldap 2.5 never frees its copy of one.
class CombinedBundle {
 public:
  static ClientResult<CombinedBundle> write(const TrustAnchors& anchors) {
    std::ifstream system(anchors.system_file, std::ios::binary);
    if (!system) {
      return std::unexpected(LdapFailure::tls(fmt::format("cannot read the trust store {}", anchors.system_file)));
    }
    const char* tmp = std::getenv("TMPDIR");
    // TMPDIR is used only when it is an absolute path; otherwise the file goes in /tmp.
    std::string pattern = fmt::format("{}/vexa-trust-XXXXXX", tmp != nullptr && *tmp == '/' ? tmp : "/tmp");
    const int fd = ::mkstemp(pattern.data());  // mode 0600
    if (fd < 0) return std::unexpected(LdapFailure::tls("cannot write the combined trust store"));
    ::close(fd);
    // The object exists before the write, so a failed write still removes the file when the object
    // goes.
    CombinedBundle bundle(pattern);
    std::ofstream out(pattern, std::ios::binary | std::ios::trunc);
    // The newline keeps the extra PEM's first line from joining the store's last line when the
    // store does not end with one.
    out << system.rdbuf() << '\n' << *anchors.extra_pem;
    out.close();
    // Closing flushes the stream, so a failed write shows in its state only after the close.
    if (!out) return std::unexpected(LdapFailure::tls("cannot write the combined trust store"));
    return bundle;
  }
  // The moved-from object is left with an empty path, so only one destructor removes the file.
  CombinedBundle(CombinedBundle&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  CombinedBundle& operator=(CombinedBundle&&) = delete;
  ~CombinedBundle() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  explicit CombinedBundle(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// Wraps ldap_set_option so that each failure names the setting that was refused.
ClientResult<void> set(LDAP* ld, int option, const void* value, std::string_view what) {
  const int rc = ldap_set_option(ld, option, value);
  if (rc != LDAP_OPT_SUCCESS) {
    return std::unexpected(LdapFailure::tls(fmt::format("cannot set {}: {}", what, ldap_err2string(rc))));
  }
  return {};
}

}  // namespace

ClientResult<TrustAnchors> load_trust_anchors(const std::optional<std::filesystem::path>& extra_ca) {
  // Without an extra CA, extra_pem stays empty and only the system store is trusted.
  TrustAnchors anchors{std::string(kSystemCaFile), std::nullopt};
  if (extra_ca) {
    VEXA_TRY(std::string pem, certificate_as_pem(*extra_ca));
    anchors.extra_pem = std::move(pem);
  }
  return anchors;
}

ClientResult<void> apply_tls_trust(LDAP* ld, const TrustAnchors& anchors) {
  std::optional<CombinedBundle> bundle;
  if (anchors.extra_pem) {
    VEXA_TRY(CombinedBundle written, CombinedBundle::write(anchors));
    bundle.emplace(std::move(written));
  }
  // The reference points into the bundle or into the anchors, and both outlive the calls below.
  const std::string& ca_file = bundle ? bundle->path() : anchors.system_file;
  VEXA_CHECK(set(ld, LDAP_OPT_X_TLS_CACERTFILE, ca_file.c_str(), "the trust store"));
  // A CA folder from ldap.conf would add anchors of its own.
  VEXA_CHECK(set(ld, LDAP_OPT_X_TLS_CACERTDIR, nullptr, "the CA folder"));
  // A null value clears the setting, so no client certificate or key from the configuration is
  // offered.
  VEXA_CHECK(set(ld, LDAP_OPT_X_TLS_CERTFILE, nullptr, "the client certificate"));
  VEXA_CHECK(set(ld, LDAP_OPT_X_TLS_KEYFILE, nullptr, "the client key"));
  const int demand = LDAP_OPT_X_TLS_DEMAND;
  // Demand makes a missing or invalid server certificate end the handshake.
  VEXA_CHECK(set(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand, "the certificate check"));
  // Names are checked against the subjectAltName, or the common name when it has none.
  const int allow = LDAP_OPT_X_TLS_ALLOW;
  VEXA_CHECK(set(ld, LDAP_OPT_X_TLS_REQUIRE_SAN, &allow, "the name check"));
  const int tls12 = LDAP_OPT_X_TLS_PROTOCOL_TLS1_2;
  VEXA_CHECK(set(ld, LDAP_OPT_X_TLS_PROTOCOL_MIN, &tls12, "the lowest TLS version"));
  // GnuTLS's default priorities (the system's crypto policy), not a suite from ldap.conf.
  VEXA_CHECK(set(ld, LDAP_OPT_X_TLS_CIPHER_SUITE, nullptr, "the cipher suites"));
  const int client = 0;
  // The value 0 asks for a client context, built here from the options set above.
  const int rc = ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &client);
  if (rc != LDAP_OPT_SUCCESS) {
    // The failure of the context (an unreadable trust store, say) is the handle's diagnostic.
    const LdapFailure failure = client_failure(ld, rc, Stage::Connect);
    return std::unexpected(LdapFailure::tls(fmt::format("cannot set up TLS: {}", failure.detail())));
  }
  return {};
}

}  // namespace vexa::core::ad::ldap
