#include "core/model/json_wipe.hpp"

#include <vector>

#include "core/model/secret_text.hpp"

namespace vexa::core::model {

// A walk with a stack of its own, so that no depth of the value can exhaust the thread's stack.
void wipe_json_texts(nlohmann::json& value) {
  std::vector<nlohmann::json*> pending{&value};
  while (!pending.empty()) {
    nlohmann::json& at = *pending.back();
    pending.pop_back();
    switch (at.type()) {
      case nlohmann::json::value_t::string: wipe_string(at.get_ref<std::string&>()); break;
      case nlohmann::json::value_t::object:
        for (auto& member : at.get_ref<nlohmann::json::object_t&>()) pending.push_back(&member.second);
        break;
      case nlohmann::json::value_t::array:
        for (nlohmann::json& element : at.get_ref<nlohmann::json::array_t&>()) pending.push_back(&element);
        break;
      default: break;
    }
  }
}

}  // namespace vexa::core::model
