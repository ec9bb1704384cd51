#include "core/model/json_text.hpp"

namespace vexa::core::model {

Result<std::string> dump_json(const nlohmann::ordered_json& value) {
  try {
    return value.dump();
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(storage_error_from_json(error));
  }
}

}  // namespace vexa::core::model
