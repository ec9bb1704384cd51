#pragma once
// Environment: what the machine knows about its Active Directory domain before anyone signs in,
// as the connect page shows it. Only written, never read back.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vexa::core::auth {

inline constexpr std::string_view kNotJoinedNote =
    "This device does not appear to be joined to an Active Directory domain. Enter the domain controller manually.";
inline constexpr std::string_view kNoControllerNote =
    "No domain controller could be located (offline or VPN not connected?).";

struct Environment {
  bool domain_joined = false;                         // the machine has a DNS domain name
  std::optional<std::string> dns_domain;              // the machine's DNS domain name
  std::optional<std::string> netbios_domain;          // the domain's flat name, as the locator reports it
  std::optional<std::string> domain_controller;       // DNS name of a controller, no leading backslashes
  std::optional<std::string> current_windows_user;    // "user@REALM", "DOMAIN\user" or "user"
  bool integrated_auth_available = true;              // whether the Kerberos sign-in is offered
  std::vector<std::string> notes;                     // at most one

  bool operator==(const Environment&) const = default;
};

// The record when the discovery could not complete: nothing known, and the Kerberos sign-in not
// offered. The only record whose integratedAuthAvailable is false.
Environment undiscovered_environment();

// {"domainJoined", "dnsDomain", "netbiosDomain", "domainController", "currentWindowsUser",
//  "integratedAuthAvailable", "notes"}; an absent text is null.
nlohmann::ordered_json to_json(const Environment& environment);

}  // namespace vexa::core::auth
