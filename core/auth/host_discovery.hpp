#pragma once
// The host's DiscoverySource: the Windows facilities of the discovery mapped onto this machine.
//
//   Windows                               here
//   USERNAME / USERDOMAIN                 the default principal of the user's Kerberos credential
//                                         cache ("user@REALM"), the account that the integrated
//                                         sign-in writes as; where the cache holds no live ticket,
//                                         USER, else LOGNAME, else the password database entry of
//                                         the real user id (a winbind user's name already holds
//                                         "DOMAIN\user" there)
//   GetComputerNameExW(DnsDomain)         the DNS domain of the host's full name: the host name
//                                         when it holds a dot, else its canonical name
//   DsGetDcNameW                          winbind's locator when winbindd runs; else the DNS SRV
//                                         records _ldap._tcp.dc._msdcs.<DNS domain> for the
//                                         controller (DNS knows no flat names)
//
// One object serves one discovery on one thread; it remembers the DNS domain for that discovery.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/auth/discovery.hpp"
#include "core/auth/dns_resolver.hpp"

namespace vexa::core::auth {

class HostDiscoverySource final : public DiscoverySource {
 public:
  explicit HostDiscoverySource(const DnsResolver& resolver) : resolver_(resolver) {}

  std::optional<std::string> current_user() const override;
  std::optional<std::string> dns_domain() const override;
  std::optional<DomainControllerInfo> query_domain_controller(std::uint32_t flags) const override;

 private:
  const DnsResolver& resolver_;
  mutable std::optional<std::optional<std::string>> dns_domain_;
};

// The pieces of the host's source, each on its own for the tests.

// The signed-in user: credential_cache_principal(), else current_user_name().
std::optional<std::string> signed_in_user();

// USER, else LOGNAME (each only when set, not empty and valid UTF-8), else the user name of the
// password database entry of the real user id; none when none of them gives a name.
std::optional<std::string> current_user_name();

// The DNS domain of a full host name: what follows its first dot, without a final dot; none
// when that is empty or "localdomain" (the placeholder some systems give a machine without a
// domain), or the name is not valid UTF-8.
std::optional<std::string> domain_of_host_name(std::string_view host_name);

// The machine's DNS domain: domain_of_host_name of the host name when it holds a dot, else of
// its canonical name (as `hostname -d` finds it).
std::optional<std::string> host_dns_domain();

// The SRV record a client uses first: the lowest priority, then the highest weight, then the
// first in answer order; records with the root as target (no such service) are skipped.
std::optional<SrvRecord> preferred_srv_record(std::span<const SrvRecord> records);

// The name of a controller of `domain` from its SRV records _ldap._tcp.dc._msdcs.<domain>.
std::optional<std::string> controller_from_dns(const DnsResolver& resolver, std::string_view domain);

}  // namespace vexa::core::auth
