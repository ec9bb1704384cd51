/*
 * Forms a simple bind's name from user and domain, checks that a password was passed, and zeroes
 * password buffers before releasing them.
 */
#include "core/ad/ldap/bind_name.hpp"

#include <fmt/format.h>

namespace vexa::core::ad::ldap {

std::string bind_name(std::string_view user, std::string_view domain) {
  // An already qualified user wins over any domain: "CORP\alice" with domain "other.example" stays
  // "CORP\alice".
  if (user.find('\\') != std::string_view::npos) return std::string(user);
  if (user.find('@') != std::string_view::npos) return std::string(user);
  if (domain.empty()) return std::string(user);
  if (domain.find('.') != std::string_view::npos) return fmt::format("{}@{}", user, domain);
  return fmt::format("{}\\{}", domain, user);
}

Result<model::SecretText> require_password(std::optional<model::SecretText> password) {
  if (!password) return std::unexpected(CoreError::validation("Password is required"));
  return std::move(*password);
}

void wipe_password(model::SecretText& password) {
  // The move steals the buffer; the temporary zeroes and frees it here and now.
  const model::SecretText released(std::move(password));
}

void wipe_password(std::string& password) {
  model::wipe_string(password);
  // Swapping with an empty string releases the capacity, which clear() would keep.
  std::string().swap(password);
}

}  // namespace vexa::core::ad::ldap
