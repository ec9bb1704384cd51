#include "shell/gtk/window_host.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "shell/gtk/fatal.hpp"

namespace vexa::shell::gtk {

void WindowHost::emit(std::string_view event, std::string payload_json) {
  // The payload becomes part of a script; only a complete JSON text may go there. The back end
  // writes its payloads with a JSON writer, so anything else is a fault of the program.
  if (!nlohmann::json::accept(payload_json)) fatal(fmt::format("the payload of the event {} is not JSON", event));
  queue_.post([this, event = std::string(event), payload = std::move(payload_json)] { deliver(event, payload); });
}

void WindowHost::deliver(const std::string& event, const std::string& payload_json) {
  if (view_ == nullptr) return;
  // JSON texts are JavaScript expressions; the event name goes in as a JSON string.
  const std::string script =
      fmt::format("typeof window.__VEXA_HOST_DELIVER__ === 'function' && window.__VEXA_HOST_DELIVER__({}, {});",
                  json_text(nlohmann::json(event)), payload_json);
  // Scripts handed to the view run in the order in which they were handed over. This runs in the
  // page's own world and is not subject to the page's content security policy.
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

}  // namespace vexa::shell::gtk
