#include "core/model/json_text.hpp"

namespace vexa::core::model {

// dump() refuses texts that are not valid UTF-8 by throwing; that is the only way it can fail.
// The message names no byte of the text, which may be a secret.
Result<std::string> dump_json(const nlohmann::ordered_json& value) {
  try {
    return value.dump();
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(CoreError::storage(std::string(kJsonNotUtf8Message)));
  }
}

}  // namespace vexa::core::model
