/*
 * Turns members of a command's JSON argument object into typed values, or into a shell-text
 * Rejection. Each public reader first goes through required, which refuses a bytes payload or an
 * absent key, or through optional, which also reads null as "not given". It then checks the JSON
 * type, and the integer readers add whole_number's range check. Every failure passes through
 * mismatch, so the text always names the key and the command and describes the value only by
 * json_type_name. repeated_keys_in keeps only the repeated-key pointers that sit directly inside
 * one key's object, for the strict record readers.
 */
#include "app/args.hpp"

#include <limits>

#include <fmt/format.h>

namespace vexa::app {
namespace {

// Describes the value only by its type, never its content. For example, invalid_type(42, "a
// string") gives "invalid type: integer, expected a string".
std::string invalid_type(const nlohmann::json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", json_type_name(value), expected);
}

// A whole number within [lo, hi], or the description of why not.
template <class Int>
std::expected<Int, std::string> whole_number(const nlohmann::json& value, std::string_view expected) {
  // The JSON parser stores non-negative integers as unsigned, so they come here and only the upper
  // bound can fail. For Int = std::uint32_t, 4294967295 passes and 4294967296 is out of range.
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) {
      return std::unexpected(fmt::format("invalid value: integer out of range, expected {}", expected));
    }
    return static_cast<Int>(v);
  }
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    // When Int is unsigned, a negative number gets its own description: -1 read as u32 reports
    // "negative integer" rather than "out of range".
    if (v < 0 && std::numeric_limits<Int>::min() == 0) {
      return std::unexpected(fmt::format("invalid value: negative integer, expected {}", expected));
    }
    // cmp_less and cmp_greater compare across signedness without converting, so this one check
    // serves both int64 and uint32.
    if (std::cmp_less(v, std::numeric_limits<Int>::min()) || std::cmp_greater(v, std::numeric_limits<Int>::max())) {
      return std::unexpected(fmt::format("invalid value: integer out of range, expected {}", expected));
    }
    return static_cast<Int>(v);
  }
  // Floats, including whole ones like 3.0, as well as booleans and anything else, land here and
  // are refused by type.
  return std::unexpected(invalid_type(value, expected));
}

}  // namespace

std::string_view json_type_name(const nlohmann::json& value) {
  // Signed and unsigned storage both report "integer", so callers see one name whatever the sign.
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "boolean";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return "integer";
    case nlohmann::json::value_t::number_float: return "floating point";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    case nlohmann::json::value_t::binary: return "bytes";
    // discarded, and any kind not listed, falls through to the generic "value".
    case nlohmann::json::value_t::discarded: break;
  }
  return "value";
}

Rejection Args::mismatch(std::string_view key, std::string_view description) const {
  // With key "planId", command "x" and a type error, the text reads: invalid args `planId` for
  // command `x`: invalid type: integer, expected a string.
  return Rejection::shell_text(fmt::format("invalid args `{}` for command `{}`: {}", key, command_, description));
}

std::vector<std::string> Args::repeated_keys_in(std::string_view key) const {
  std::vector<std::string> keys;
  // Builds the parent every kept pointer must have, which is the single-token pointer to `key`
  // itself, for example "/draft".
  const nlohmann::json::json_pointer object = nlohmann::json::json_pointer() / std::string(key);
  for (const std::string& text : repeated_keys_) {
    const nlohmann::json::json_pointer pointer(text);
    // Keeps only keys exactly one level below `key`. With repeated_keys_ {"/draft/a",
    // "/draft/b/c", "/planId"} and key "draft", the result is {"a"}. The root pointer is skipped
    // before back(), which needs a token.
    if (!pointer.empty() && pointer.parent_pointer() == object) keys.push_back(pointer.back());
  }
  return keys;
}

ArgResult<const nlohmann::json*> Args::required(std::string_view key) const {
  // A bytes payload has no keys, so every key is refused, whatever its name.
  if (bytes_payload_) {
    return std::unexpected(mismatch(
        key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command_, key)));
  }
  // An argument value that is not a JSON object is treated as having no keys.
  const auto it = object_.is_object() ? object_.find(key) : object_.end();
  if (it == object_.end()) {
    return std::unexpected(mismatch(key, fmt::format("command {} missing required key {}", command_, key)));
  }
  // The pointer refers into object_, so it is valid only while that object lives. A present null
  // is returned here and is refused later by the type check.
  return &*it;
}

ArgResult<const nlohmann::json*> Args::optional(std::string_view key) const {
  // With a bytes payload even an optional key is refused, with required's message.
  if (bytes_payload_) return required(key);
  const auto it = object_.is_object() ? object_.find(key) : object_.end();
  if (it == object_.end() || it->is_null()) return nullptr;
  return &*it;
}

ArgResult<std::string> Args::text(std::string_view key) const {
  auto value = required(key);
  if (!value) return std::unexpected(std::move(value).error());
  // There is no conversion: 5 is refused as "invalid type: integer, expected a string".
  if (!(*value)->is_string()) return std::unexpected(mismatch(key, invalid_type(**value, "a string")));
  return (*value)->get<std::string>();
}

ArgResult<std::optional<std::string>> Args::optional_text(std::string_view key) const {
  auto value = optional(key);
  if (!value) return std::unexpected(std::move(value).error());
  if (*value == nullptr) return std::optional<std::string>{};
  if (!(*value)->is_string()) return std::unexpected(mismatch(key, invalid_type(**value, "a string")));
  return std::optional<std::string>((*value)->get<std::string>());
}

ArgResult<std::int64_t> Args::integer(std::string_view key) const {
  auto value = required(key);
  if (!value) return std::unexpected(std::move(value).error());
  // "i64" is only the label quoted in the description.
  auto number = whole_number<std::int64_t>(**value, "i64");
  if (!number) return std::unexpected(mismatch(key, number.error()));
  return *number;
}

ArgResult<std::optional<std::int64_t>> Args::optional_integer(std::string_view key) const {
  auto value = optional(key);
  if (!value) return std::unexpected(std::move(value).error());
  if (*value == nullptr) return std::optional<std::int64_t>{};
  auto number = whole_number<std::int64_t>(**value, "i64");
  if (!number) return std::unexpected(mismatch(key, number.error()));
  return std::optional<std::int64_t>(*number);
}

ArgResult<std::optional<std::uint32_t>> Args::optional_count(std::string_view key) const {
  auto value = optional(key);
  if (!value) return std::unexpected(std::move(value).error());
  if (*value == nullptr) return std::optional<std::uint32_t>{};
  // -1 reports a negative integer and 4294967296 an out-of-range one; both messages name the key.
  auto number = whole_number<std::uint32_t>(**value, "u32");
  if (!number) return std::unexpected(mismatch(key, number.error()));
  return std::optional<std::uint32_t>(*number);
}

ArgResult<std::vector<std::string>> Args::texts(std::string_view key) const {
  auto value = required(key);
  if (!value) return std::unexpected(std::move(value).error());
  const nlohmann::json& list = **value;
  if (!list.is_array()) return std::unexpected(mismatch(key, invalid_type(list, "a sequence")));
  std::vector<std::string> out;
  out.reserve(list.size());
  // An empty list gives an empty vector. The first non-string item refuses the whole list, and the
  // description does not say which position failed.
  for (const auto& item : list) {
    if (!item.is_string()) return std::unexpected(mismatch(key, invalid_type(item, "a string")));
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace vexa::app
