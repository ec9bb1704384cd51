#pragma once
// Domain discovery: the machine's Active Directory facts for the connect page, collected afresh on
// each call from a DiscoverySource. The host's source (host_discovery.hpp) maps the Windows
// facilities onto this machine; tests give sources of their own.
//
// discover_domain_environment blocks while the machine answers (DNS, winbind), so it runs on a
// thread of its own, never on the host's main thread. It touches no shared state: any number may
// run at once.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/auth/environment.hpp"

namespace vexa::core::auth {

// Flags of the controller lookup, with the values that the Windows locator and winbind share.
inline constexpr std::uint32_t kDirectoryServiceRequired = 0x00000010;
inline constexpr std::uint32_t kReturnDnsName = 0x40000000;
inline constexpr std::uint32_t kReturnFlatName = 0x80000000;

// One answer of the controller locator.
struct DomainControllerInfo {
  std::string controller;  // the controller's name
  std::string domain;      // the domain's name, in the form the flags asked for

  bool operator==(const DomainControllerInfo&) const = default;
};

// What the discovery asks of the machine. Every text is valid UTF-8; anything missing is none.
class DiscoverySource {
 public:
  virtual ~DiscoverySource() = default;
  // The signed-in user: the account that the integrated sign-in writes as (host_discovery.hpp).
  virtual std::optional<std::string> current_user() const = 0;
  // The machine's DNS domain name (none or empty: not in a domain).
  virtual std::optional<std::string> dns_domain() const = 0;
  // The locator's answer as it comes: the controller name may start with backslashes.
  virtual std::optional<DomainControllerInfo> query_domain_controller(std::uint32_t flags) const = 0;
};

// The source's answer with every leading backslash removed from the controller name.
std::optional<DomainControllerInfo> locate_domain_controller(const DiscoverySource& source, std::uint32_t flags);

// The Environment from `source`: the user, then the DNS domain, then (when there is one) a
// controller with its DNS name and the domain's flat name. Cannot fail: what is missing becomes
// null, and a missing domain or controller one note.
Environment discover_domain_environment(const DiscoverySource& source);

// The same with the host's source and the system resolver.
Environment discover_domain_environment();

}  // namespace vexa::core::auth
