#pragma once
// ConnectRequest: what the connect page sends to sign in to a domain controller, and its reader.
//
// The record holds the password in a SecretText: a buffer of exactly the password's length that
// is overwritten with zeros before it is released. The record is move-only for that reason, and
// nothing here ever writes it to JSON or quotes it in a message.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/model/records.hpp"
#include "core/model/secret_text.hpp"

namespace vexa::core::model {

// How to sign in. The order is the order of the JSON texts.
enum class AuthMethod : std::uint8_t {
  ExplicitCredentials = 0,  // simple bind with a bind name and a password
  IntegratedWindows = 1,    // Kerberos with the signed-in user's credential cache
};

// "explicitCredentials" or "integratedWindows".
std::string_view auth_method_text(AuthMethod method);

struct ConnectRequest {
  std::string server;
  std::optional<std::uint16_t> port;  // none: the default port of the transport
  Transport transport = Transport::Ldaps;
  AuthMethod auth_method = AuthMethod::ExplicitCredentials;
  std::string domain;
  std::string username;
  std::optional<SecretText> password;
  std::optional<std::string> base_dn;  // none: the directory's default naming context
};

// Reads the `request` argument: an object (unknown keys skipped, absent and null optional keys
// alike, the first missing required key of `server`, `transport`, `authMethod`, `domain`,
// `username` reported) or an array of exactly the 8 fields in order. `transport` and
// `authMethod` are a string naming the value or an object with that one key and null. On
// failure the JSON reader's description, e.g. "missing field `domain`"; it never quotes a value
// other than an unknown variant name. `repeated_keys`: the keys that occurred more than once in
// the request object as it was sent; one of the eight is refused ("duplicate field `server`"), so
// that no value of a request is silently replaced by another. The input is not changed: the
// caller wipes it.
std::expected<ConnectRequest, std::string> connect_request_from_json(const nlohmann::json& value,
                                                                     std::span<const std::string> repeated_keys = {});

}  // namespace vexa::core::model
