#pragma once
// Turning the results of command bodies into replies.

#include <string>
#include <vector>

#include "app/command_error.hpp"
#include "core/model/json_text.hpp"

namespace vexa::app {

// A core result holding the reply's JSON text, or its error as a CommandError rejection.
inline Reply to_reply(core::Result<std::string> result) {
  if (!result) return std::unexpected(Rejection::of(result.error()));
  return std::move(*result);
}

// A list of records as a JSON array, each written by its own writer (model::to_json).
template <class T>
core::Result<std::string> serialize_list(const std::vector<T>& records) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const T& record : records) array.push_back(to_json(record));
  return core::model::dump_json(array);
}

inline constexpr std::string_view kNullReply = "null";

}  // namespace vexa::app
