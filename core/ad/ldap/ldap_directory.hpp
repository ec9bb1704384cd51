#pragma once
// LdapDirectory: a live, bound connection to a domain controller through OpenLDAP's libldap, and
// ldap_connect, the one way to make one.
//
// ldap_connect opens the connection over the chosen transport (LDAPS, StartTLS, or plain LDAP that
// the Kerberos bind seals), always with a checked certificate on TLS: the chain must end in the
// system trust store (or the one extra CA that a test tool passes) and match the server name, and
// nothing outside this code (ldap.conf, .ldaprc, LDAPTLS_* variables) can weaken that. It binds
// with a user name and password (simple bind) or with the user's Kerberos ticket (SASL GSSAPI),
// asks WhoAmI who the connection is bound as, reads the naming context from the RootDSE and
// describes the connection.
//
// Threads: ldap_connect blocks the calling thread for at most its time limits (TimeLimits: 10
// seconds to connect, 60 seconds for each of the bind, WhoAmI and RootDSE requests) plus the name
// lookup of the server. An LdapDirectory is used through a shared handle; every operation may run
// on several threads at once: each works on its own copy of the client handle, and the copies
// share the one connection. A connection that is lost stays lost: the provider never opens a new
// one by itself (it would be neither bound nor protected). A request that runs out of time ends
// the connection as close() does: a server that has stopped answering one request will not answer
// the next either, and every request started afterwards fails at once instead of waiting out a
// limit of its own. So does a request that finds the connection closed or reset by the server,
// and so does any operation that starts after the server closed the connection while it was idle
// (its idle timeout, a restart): the socket shows that before a request is sent
// (ConnectionGuard::server_closed), and lost() says so from then on.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/ad/directory_provider.hpp"
#include "core/ad/ldap/bind_name.hpp"
#include "core/ad/ldap/certificate_hint.hpp"
#include "core/ad/ldap/domain.hpp"
#include "core/ad/ldap/ldap_error.hpp"
#include "core/model/core_error.hpp"
#include "core/model/records.hpp"
#include "core/model/secret_text.hpp"

struct ldap;  // libldap's handle (LDAP)

namespace vexa::core::ad::ldap {

// The sign-in of a simple bind. The password buffer is ldap_connect's to wipe.
struct ExplicitCredentials {
  std::string bind_name;
  model::SecretText password;
};

// The time limits: 10 seconds to connect (TCP, and the TLS handshake or the StartTLS exchange),
// 60 seconds for each bind, WhoAmI, RootDSE, value read and modify request. The user read has no
// overall limit; each page of it must arrive within 300 seconds, so that a server that stops
// answering in the middle of a read cannot hold the read forever. Only tests shorten them.
struct TimeLimits {
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds request{60'000};
  std::chrono::milliseconds page{300'000};
};
inline constexpr int kPageSize = 500;

// What a bound connection is protected by, as the client reports it after the bind.
struct ConnectionSecurity {
  bool tls = false;              // LDAPS, or StartTLS done
  unsigned sasl_ssf = 0;         // strength of the SASL security layer (0: none)
  bool channel_binding = false;  // the GSSAPI bind was asked to send tls-server-end-point bindings
};

class ConnectionGuard;

class LdapDirectory final : public DirectoryProvider {
 public:
  // Takes ownership of a bound handle and the guard installed on it; made by ldap_connect only.
  LdapDirectory(Connection connection, ConnectionSecurity security, TimeLimits limits, ::ldap* handle,
                std::unique_ptr<ConnectionGuard> guard);
  ~LdapDirectory() override;

  const Connection& connection() const override { return connection_; }
  const ConnectionSecurity& security() const { return security_; }

  // Pages of 500 entries; each page must arrive within the page limit.
  Result<std::vector<model::SnapshotUser>> read_users(std::span<const std::string> attributes) override;
  // Waits at most 60 seconds.
  Result<std::vector<std::string>> read_values(std::string_view dn, std::string_view attribute) override;
  // Waits at most 60 seconds; a modify whose answer does not come in time is Failed, although
  // the directory may have applied it (the caller checks the values to tell).
  using DirectoryProvider::modify;
  ModifyOutcome modify(std::string_view dn, std::string_view attribute, std::optional<std::string_view> remove,
                       std::optional<std::string_view> add, const SentCallback& sent) override;
  // Releases the provider's own handle; the Unbind goes out as soon as no operation still uses the
  // connection. Every operation started afterwards fails at the client ("op send error: the
  // connection was closed", or "... closed after a request timed out" when a time-out ended it, or
  // "op send error: the server closed the connection" when the server did).
  void close() override;
  // "a request timed out" once a time-out has ended the connection, "the server closed the
  // connection" once a request found it closed or reset by the server, or once its socket shows
  // that the server has closed it; none before, and after close(). Never waits and sends nothing.
  std::optional<std::string> lost() const override;

 private:
  class OperationHandle;

  // Why the provider's own handle is gone.
  enum class Ending : std::uint8_t { Open, Closed, TimedOut, ServerClosed };

  // Lets go of the provider's own handle for `why`; the first ending is the one that stays.
  void end(Ending why);
  // Ends the connection when its socket shows that the server has closed it. The caller does not
  // hold mutex_.
  void end_if_server_closed();
  // Ends the connection when `failure` says that it is over: a request that ran out of time, or a
  // connection that the server closed. An answer of the server (a result code) never ends it.
  void end_if_lost(const LdapFailure& failure);
  // The failure of a request started after the end. The caller holds mutex_.
  LdapFailure ended_failure() const;

  Connection connection_;
  ConnectionSecurity security_;
  TimeLimits limits_;
  std::unique_ptr<ConnectionGuard> guard_;  // outlives every handle (declared before them)
  mutable std::mutex mutex_;                // guards handle_ (the pointer; the connection is libldap's) and ending_
  ::ldap* handle_;                          // nullptr once ended
  Ending ending_ = Ending::Open;
};

// Connects, binds and describes; see the header comment. Arguments:
//   server       host name, IPv4 address or bracketed IPv6 literal of the controller (trimmed by
//                the caller); anything else fails as an unusable URL
//   base_dn      where users are read; none: the RootDSE's defaultNamingContext
//   credentials  simple bind with these, or none for the Kerberos sign-in with the user's
//                credential cache (service "ldap/" + server, no canonicalisation)
//   port, transport
//   extra_ca     a PEM file of one more trusted CA besides the system store (test tools only)
// The password is wiped on every path before this returns, right after the bind on the way to
// success. Errors: Directory and Authentication with the texts of the connect's failure table;
// Validation when a password would go over plain LDAP (kerberosSealed with credentials).
//
// The domain of the Connection is domain_from_dn of the naming context or, when the RootDSE has
// none, of the base DN; when that has no DC= components either, the server name in upper case,
// so that two directories without DC= names never share the empty domain.
Result<std::unique_ptr<LdapDirectory>> ldap_connect(std::string_view server, std::optional<std::string> base_dn,
                                                    std::optional<ExplicitCredentials> credentials,
                                                    std::uint16_t port, model::Transport transport,
                                                    const std::optional<std::filesystem::path>& extra_ca,
                                                    const TimeLimits& limits = {});

// The system trust store every TLS connection checks against.
inline constexpr std::string_view kSystemCaFile = "/etc/ssl/certs/ca-certificates.crt";

}  // namespace vexa::core::ad::ldap
