#include "core/model/json_wipe.hpp"

#include "core/model/secret_text.hpp"

namespace vexa::core::model {

void wipe_json_texts(nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::string: wipe_string(value.get_ref<std::string&>()); return;
    case nlohmann::json::value_t::object:
    case nlohmann::json::value_t::array:
      for (nlohmann::json& element : value) wipe_json_texts(element);
      return;
    default: return;
  }
}

}  // namespace vexa::core::model
