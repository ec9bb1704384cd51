/*
 * Field readers turn already parsed JSON values into texts, ports, text lists and variant
 * positions, each returning either the value or an error message. Every message uses fixed wording
 * built from invalid_type, invalid_length or unknown_variant, and names the value only by its JSON
 * type through found_kind. key_index is the linear name lookup shared by read_unit_variant and the
 * header's record reader.
 */
#include "core/model/json_record_reader.hpp"

#include <cstdlib>

namespace vexa::core::model::json_read {

using nlohmann::json;

// Signed and unsigned integers share the name "integer", so a message never says which of the two
// was found; std::abort runs only for a type value outside the listed cases.
std::string_view found_kind(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer";
    case json::value_t::number_float: return "floating point";
    case json::value_t::string: return "string";
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    case json::value_t::binary: return "byte array";
    case json::value_t::discarded: return "discarded value";
  }
  std::abort();
}

std::string invalid_type(const json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found_kind(value), expected);
}

std::string invalid_length(std::size_t found, std::string_view name, std::size_t wanted) {
  return fmt::format("invalid length {}, expected struct {} with {} elements", found, name, wanted);
}

Read<std::string> read_text(const json& value) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
  return value.get_ref<const std::string&>();
}

// Null is the only non-string that yields no error; a number gives "invalid type: integer,
// expected a string".
Read<std::optional<std::string>> read_optional_text(const json& value) {
  if (value.is_null()) return std::nullopt;
  VEXA_TRY(auto text, read_text(value));
  return text;
}

// Both integer kinds are bounds-checked because a value may hold a non-negative number as either
// kind: 8080 passes, 70000 or -1 give the out-of-range text, and 80.0 gives "invalid type:
// floating point, expected u16".
Read<std::optional<std::uint16_t>> read_port(const json& value) {
  constexpr std::string_view kOutOfRange = "invalid value: integer out of range, expected u16";
  if (value.is_null()) return std::nullopt;
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > 65535) return std::unexpected(std::string(kOutOfRange));
    return static_cast<std::uint16_t>(number);
  }
  if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    if (number < 0 || number > 65535) return std::unexpected(std::string(kOutOfRange));
    return static_cast<std::uint16_t>(number);
  }
  return std::unexpected(invalid_type(value, "u16"));
}

// The first element that is not a string ends the read with that element's error, and no partial
// list is returned.
Read<std::vector<std::string>> read_text_list(const json& value) {
  if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
  std::vector<std::string> texts;
  texts.reserve(value.size());
  for (const json& element : value) {
    VEXA_TRY(auto text, read_text(element));
    texts.push_back(std::move(text));
  }
  return texts;
}

std::string unknown_variant(std::string_view text, std::string_view expected) {
  return fmt::format("unknown variant `{}`, expected {}", text, expected);
}

// With variants {a, b, c}, both "b" and {"b": null} give 1. {"b": 1} is refused as an integer
// where a unit was expected, and {} or a two-key map fails the single-key check.
Read<std::size_t> read_unit_variant(const json& value, std::span<const std::string_view> variants,
                                    std::string_view expected) {
  if (value.is_string()) {
    const std::string& name = value.get_ref<const std::string&>();
    if (const auto index = key_index(variants, name)) return *index;
    return std::unexpected(unknown_variant(name, expected));
  }
  if (!value.is_object()) return std::unexpected(invalid_type(value, "string or map"));
  if (value.size() != 1) return std::unexpected(std::string("invalid value: map, expected map with a single key"));
  const auto index = key_index(variants, value.begin().key());
  if (!index) return std::unexpected(unknown_variant(value.begin().key(), expected));
  // A unit variant carries nothing: its one value must be null.
  if (!value.begin()->is_null()) return std::unexpected(invalid_type(*value.begin(), "unit"));
  return *index;
}

// The first match wins, so a name listed twice always resolves to its earlier position.
std::optional<std::size_t> key_index(std::span<const std::string_view> keys, std::string_view key) {
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key) return i;
  }
  return std::nullopt;
}

}  // namespace vexa::core::model::json_read
