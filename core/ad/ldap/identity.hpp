#pragma once
// The identity a WhoAmI answer (RFC 4532) names. Pure function, any thread.

#include <string>
#include <string_view>

namespace vexa::core::ad::ldap {

// The value without every leading "u:" (so "u:CORP\alice" gives "CORP\alice" and "u:u:x" gives
// "x"); a value in the "dn:" form stays whole. "" means an anonymous session.
std::string identity_from_whoami(std::string_view value);

}  // namespace vexa::core::ad::ldap
