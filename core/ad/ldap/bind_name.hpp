#pragma once
// The helpers of a password sign-in: the bind name, the check that a password was given, and the
// wipe of a buffer that held one. Pure functions, any thread.

#include <optional>
#include <string>
#include <string_view>

#include "core/model/core_error.hpp"
#include "core/model/secret_text.hpp"

namespace vexa::core::ad::ldap {

// The name a simple bind uses for `user` in `domain` (both as the caller trimmed them):
//   a user holding "\" or "@"   -> the user unchanged ("CORP\alice", "alice@corp.example")
//   an empty domain             -> the user unchanged
//   a domain holding "."        -> "user@domain" (user principal form)
//   any other domain            -> "DOMAIN\user" (down-level logon form)
std::string bind_name(std::string_view user, std::string_view domain);

// The password, or Validation("Password is required") when none was given. An empty password
// counts as given.
Result<model::SecretText> require_password(std::optional<model::SecretText> password);

// Overwrites every byte of the buffer with zeros and releases its memory. An empty buffer that
// holds no memory is left alone.
void wipe_password(model::SecretText& password);
void wipe_password(std::string& password);

}  // namespace vexa::core::ad::ldap
