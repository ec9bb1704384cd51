/*
 * The loop strips "u:" prefixes one at a time until none is left.
 */
#include "core/ad/ldap/identity.hpp"

namespace vexa::core::ad::ldap {

std::string identity_from_whoami(std::string_view value) {
  while (value.starts_with("u:")) value.remove_prefix(2);
  return std::string(value);
}

}  // namespace vexa::core::ad::ldap
