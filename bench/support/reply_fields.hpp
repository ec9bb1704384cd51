/*
 * Reads typed fields out of JSON command replies without exceptions. Each typed reader first finds
 * the key through `member`, which fails when the reply is not an object or lacks the key. It then
 * checks the JSON type before converting, so a wrong type becomes a failure naming the field.
 * VEXA_TRY passes `member`'s failure through unchanged.
 */
#pragma once
// Reading the fields of command replies without exceptions: a reply that lacks a field, or holds
// it with another type, is a failure value naming the field.

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/support/outcome.hpp"
#include "core/model/try.hpp"

namespace vexa::bench {

// The returned pointer points into `object`, so it stays valid only while that JSON value lives
// unmodified.
inline Outcome<const nlohmann::json*> member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return failure(fmt::format("a reply is not an object where `{}` was expected", key));
  const auto found = object.find(key);
  if (found == object.end()) return failure(fmt::format("a reply lacks `{}`", key));
  return &*found;
}

inline Outcome<std::string> text_member(const nlohmann::json& object, std::string_view key) {
  VEXA_TRY(const nlohmann::json* value, member(object, key));
  if (!value->is_string()) return failure(fmt::format("`{}` of a reply is not a text", key));
  return value->get<std::string>();
}

inline Outcome<std::uint64_t> count_member(const nlohmann::json& object, std::string_view key) {
  VEXA_TRY(const nlohmann::json* value, member(object, key));
  // is_number_unsigned rejects negative integers and floating-point numbers, so -1 or 2.5 is
  // reported as not a count rather than converted.
  if (!value->is_number_unsigned()) return failure(fmt::format("`{}` of a reply is not a count", key));
  return value->get<std::uint64_t>();
}

inline Outcome<std::int64_t> id_member(const nlohmann::json& object, std::string_view key) {
  VEXA_TRY(const nlohmann::json* value, member(object, key));
  // is_number_integer accepts signed and unsigned integers but not floating-point ones, so 3.0 is
  // a failure.
  if (!value->is_number_integer()) return failure(fmt::format("`{}` of a reply is not a number", key));
  return value->get<std::int64_t>();
}

}  // namespace vexa::bench
