#pragma once
// The user's Kerberos credential cache, as the integrated sign-in uses it: the cache that
// KRB5CCNAME names, else the one that the Kerberos configuration names for the user. A sign-in
// with the user's identity binds as the cache's default principal, so that principal is the
// account the changes are written as.

#include <optional>
#include <string>

namespace vexa::core::auth {

// The default principal of the user's credential cache in its usual form, "user@REALM" (with
// any instance kept: "user/admin@REALM"), when the cache holds at least one ticket that has not
// expired; none when there is no cache, it names no principal, holds no live ticket, or the
// name is not valid UTF-8. Reads the cache afresh on each call; any thread.
std::optional<std::string> credential_cache_principal();

}  // namespace vexa::core::auth
