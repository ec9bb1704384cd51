/*
 * Reads a ConnectRequest from JSON: RequestBuilder supplies the name, key list and per-field set
 * for json_read::record_from_json, where set's field number is the key's position in kRequestKeys
 * (server is 0, baseDn is 7). set parses one field, and finish reports the first absent required
 * key before moving everything into the result. The enum readers turn a name's position in its
 * text table into the enum value, so both tables must stay in the enums' order.
 */
#include "core/model/connect_request.hpp"

#include <array>
#include <cstdlib>
#include <span>

#include <fmt/format.h>

#include "core/model/json_record_reader.hpp"

namespace vexa::core::model {
namespace {

using nlohmann::json;
using json_read::Read;

// Indexed by AuthMethod's value; auth_method_text reads the same table, so its order is shared by
// reading and writing.
constexpr std::array<std::string_view, 2> kAuthMethodTexts{"explicitCredentials", "integratedWindows"};
constexpr std::array<std::string_view, 3> kTransportNames{"ldaps", "startTls", "kerberosSealed"};

Read<Transport> read_transport(const json& value) {
  VEXA_TRY(const std::size_t index,
           json_read::read_unit_variant(value, kTransportNames, "one of `ldaps`, `startTls`, `kerberosSealed`"));
  // The index is the name's position in kTransportNames, so this cast needs Transport's values in
  // the table's order.
  return static_cast<Transport>(index);
}

Read<AuthMethod> read_auth_method(const json& value) {
  VEXA_TRY(const std::size_t index,
           json_read::read_unit_variant(value, kAuthMethodTexts, "`explicitCredentials` or `integratedWindows`"));
  return static_cast<AuthMethod>(index);
}

// The password goes straight from the argument's text into a buffer of its own length; no other
// copy is made.
Read<std::optional<SecretText>> read_password(const json& value) {
  // Null gives an absent password, the same result as leaving the key out.
  if (value.is_null()) return std::optional<SecretText>{};
  if (!value.is_string()) return std::unexpected(json_read::invalid_type(value, "a string"));
  return std::optional<SecretText>(SecretText(std::string(value.get_ref<const std::string&>())));
}

constexpr std::array<std::string_view, 8> kRequestKeys{"server", "port",     "transport", "authMethod",
                                                       "domain", "username", "password",  "baseDn"};

class RequestBuilder {
 public:
  static constexpr std::string_view kName = "ConnectRequest";
  static constexpr std::span<const std::string_view> keys() { return kRequestKeys; }
  // The message for an array form of the request with more elements than the eight keys.
  static std::string excess_length(std::size_t found) {
    return fmt::format("invalid length {}, expected fewer elements in array", found);
  }

  Read<void> set(std::size_t field, const json& value) {
    switch (field) {
      // Required fields wait in optionals so finish can tell which one is missing; port, password
      // and baseDn may stay absent and go straight into the request.
      case 0: { VEXA_TRY(server_, json_read::read_text(value)); return {}; }
      case 1: { VEXA_TRY(request_.port, json_read::read_port(value)); return {}; }
      case 2: { VEXA_TRY(transport_, read_transport(value)); return {}; }
      case 3: { VEXA_TRY(auth_method_, read_auth_method(value)); return {}; }
      case 4: { VEXA_TRY(domain_, json_read::read_text(value)); return {}; }
      case 5: { VEXA_TRY(username_, json_read::read_text(value)); return {}; }
      case 6: { VEXA_TRY(request_.password, read_password(value)); return {}; }
      case 7: { VEXA_TRY(request_.base_dn, json_read::read_optional_text(value)); return {}; }
      // A field number outside 0 to 7 means the key table and this switch disagree; the process
      // ends.
      default: std::abort();
    }
  }

  // On failure the builder, and with it any password read so far, is wiped when it goes.
  Read<ConnectRequest> finish() && {
    // Checked in key order, so with both `server` and `domain` absent the message names `server`.
    if (!server_) return missing("server");
    if (!transport_) return missing("transport");
    if (!auth_method_) return missing("authMethod");
    if (!domain_) return missing("domain");
    if (!username_) return missing("username");
    request_.server = std::move(*server_);
    request_.transport = *transport_;
    request_.auth_method = *auth_method_;
    request_.domain = std::move(*domain_);
    request_.username = std::move(*username_);
    // request_ already holds port, password and baseDn from set; the rvalue-qualified finish moves
    // the whole record out, password included.
    return std::move(request_);
  }

 private:
  static std::unexpected<std::string> missing(std::string_view key) {
    return std::unexpected(fmt::format("missing field `{}`", key));
  }

  ConnectRequest request_;
  std::optional<std::string> server_;
  std::optional<Transport> transport_;
  std::optional<AuthMethod> auth_method_;
  std::optional<std::string> domain_;
  std::optional<std::string> username_;
};

}  // namespace

std::string_view auth_method_text(AuthMethod method) {
  // at() throws for a number outside the two entries, which ends the process as an internal fault.
  return kAuthMethodTexts.at(static_cast<std::size_t>(method));
}

std::expected<ConnectRequest, std::string> connect_request_from_json(const json& value,
                                                                     std::span<const std::string> repeated_keys) {
  return json_read::record_from_json<RequestBuilder>(value, repeated_keys);
}

}  // namespace vexa::core::model
