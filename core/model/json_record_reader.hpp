#pragma once
// The shared machinery of the readers of records that arrive as already parsed JSON (command
// arguments) or as stored text: field readers with the JSON reader's standard wording, and the
// object-or-array record reader that drives a builder.
//
// A builder has `kName` (the record's name in messages), `keys()` (the JSON keys in field order),
// `set(field, value)` taking one field by its position, and `finish() &&` checking the required
// fields. When it also has `excess_length(found)`, an array form with more elements than fields is
// refused with that text instead of the "with N elements" one.
//
// Messages describe a mismatch by key and JSON type only and never quote a value. Pure functions;
// any thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/model/try.hpp"

namespace vexa::core::model::json_read {

template <class T>
using Read = std::expected<T, std::string>;

// What a reader found, named by JSON type alone ("string", "integer", "map", ...).
std::string_view found_kind(const nlohmann::json& value);
// "invalid type: KIND, expected EXPECTED".
std::string invalid_type(const nlohmann::json& value, std::string_view expected);
// "invalid length FOUND, expected struct NAME with WANTED elements".
std::string invalid_length(std::size_t found, std::string_view name, std::size_t wanted);

Read<std::string> read_text(const nlohmann::json& value);
Read<std::optional<std::string>> read_optional_text(const nlohmann::json& value);
// An integer from 0 to 65535, or null.
Read<std::optional<std::uint16_t>> read_port(const nlohmann::json& value);
Read<std::vector<std::string>> read_text_list(const nlohmann::json& value);

// An externally tagged unit variant: a string naming it exactly, or an object with exactly that
// one key and a null value. `variants` are the names in order; the result is the position.
// `expected` is the list of names as the messages give it ("one of `a`, `b`, `c`").
Read<std::size_t> read_unit_variant(const nlohmann::json& value, std::span<const std::string_view> variants,
                                    std::string_view expected);
// "unknown variant `TEXT`, expected EXPECTED".
std::string unknown_variant(std::string_view text, std::string_view expected);

std::optional<std::size_t> key_index(std::span<const std::string_view> keys, std::string_view key);

// Reads an already parsed record: an object (unknown keys skipped) or an array of the fields in
// record order. A parsed value holds each key once; `repeated_keys` are the keys that occurred
// more than once in the object as it was sent, of which the first that the record knows is
// refused ("duplicate field `KEY`"). Repeated unknown keys are skipped like any unknown key.
template <class Builder>
auto record_from_json(const nlohmann::json& value, std::span<const std::string> repeated_keys = {})
    -> decltype(std::declval<Builder>().finish()) {
  Builder builder;
  const auto keys = Builder::keys();
  if (value.is_object()) {
    for (const std::string& repeated : repeated_keys) {
      if (const auto field = key_index(keys, repeated)) {
        return std::unexpected(fmt::format("duplicate field `{}`", keys[*field]));
      }
    }
    for (auto member = value.begin(); member != value.end(); ++member) {
      const auto field = key_index(keys, member.key());
      if (!field) continue;
      VEXA_CHECK(builder.set(*field, member.value()));
    }
    return std::move(builder).finish();
  }
  if (value.is_array()) {
    for (std::size_t i = 0; i < value.size() && i < keys.size(); ++i) VEXA_CHECK(builder.set(i, value[i]));
    if constexpr (requires { Builder::excess_length(std::size_t{}); }) {
      if (value.size() > keys.size()) return std::unexpected(Builder::excess_length(value.size()));
    }
    if (value.size() != keys.size()) return std::unexpected(invalid_length(value.size(), Builder::kName, keys.size()));
    return std::move(builder).finish();
  }
  return std::unexpected(invalid_type(value, fmt::format("struct {}", Builder::kName)));
}

}  // namespace vexa::core::model::json_read
