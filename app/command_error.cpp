#include "app/command_error.hpp"

#include <nlohmann/json.hpp>

namespace vexa::app {

CommandError to_command_error(const core::CoreError& error) {
  return {std::string(core::core_error_code(error.kind())), core::fmt_core_error(error)};
}

CommandError busy_error() { return {"busy", "Another directory operation is still running"}; }

std::string command_error_to_json(const CommandError& error) {
  nlohmann::ordered_json json;
  json["code"] = error.code;
  json["message"] = error.message;
  return json.dump();
}

Rejection Rejection::shell_text(std::string_view text) { return {nlohmann::json(text).dump()}; }

}  // namespace vexa::app
