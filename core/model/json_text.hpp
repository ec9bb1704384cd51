#pragma once
// Writing a JSON value as compact text without exceptions: a text that is not valid UTF-8 cannot
// be carried by JSON and comes back as Storage, with a message that quotes none of the text.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/model/core_error.hpp"

namespace vexa::core::model {

// The message of that Storage error; JsonWriter reports the same.
inline constexpr std::string_view kJsonNotUtf8Message = "cannot write JSON: a text is not valid UTF-8";

Result<std::string> dump_json(const nlohmann::ordered_json& value);

}  // namespace vexa::core::model
