#include "app/command_error.hpp"

#include <nlohmann/json.hpp>

namespace vexa::app {

CommandError to_command_error(const core::CoreError& error) {
  return {std::string(core::core_error_code(error.kind())), core::fmt_core_error(error)};
}

CommandError busy_error() { return {"busy", "Another directory operation is still running"}; }

namespace {

// Messages may quote stored values (a group's target value, a snapshot's domain), which a
// taken-over or hand-edited database can hold as bytes that are not UTF-8. JSON cannot carry
// those: each ill-formed sequence is shown as U+FFFD instead, so that no message ever fails to
// go out.
template <class Json>
std::string shown(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::string command_error_to_json(const CommandError& error) {
  nlohmann::ordered_json json;
  json["code"] = error.code;
  json["message"] = error.message;
  return shown(json);
}

Rejection Rejection::shell_text(std::string_view text) { return {shown(nlohmann::json(text))}; }

}  // namespace vexa::app
