#pragma once
// The DNS domain of a distinguished name, from its DC= components. Pure functions, any thread.

#include <optional>
#include <string>
#include <string_view>

namespace vexa::core::ad::ldap {

// The DN split at every "," (escaped commas are not treated specially), each piece passed through
// strip_dc_prefix, the kept pieces joined with "." and mapped to Unicode upper case:
// "OU=Users,dc=lab,DC=example" gives "LAB.EXAMPLE". "" when the DN has no DC= component.
std::string domain_from_dn(std::string_view dn);

// The component trimmed of Unicode White_Space; when it then begins with exactly "DC=" or "dc="
// (not "Dc=" or "dC="), the rest after those three characters, not trimmed again; else none.
std::optional<std::string> strip_dc_prefix(std::string_view component);

}  // namespace vexa::core::ad::ldap
