#include "view_script.hpp"

namespace vexa::test::window {

bool spin_until(const std::function<bool()>& done, unsigned bound_seconds) {
  bool expired = false;
  const guint timer = g_timeout_add_seconds(
      bound_seconds,
      [](gpointer flag) {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &expired);
  while (!done() && !expired) g_main_context_iteration(nullptr, TRUE);
  if (!expired) g_source_remove(timer);
  return done();
}

ScriptResult run_script(WebKitWebView* view, const std::string& body, unsigned bound_seconds) {
  const std::string wrapped = "return JSON.stringify(await (async () => {" + body + "\n})())";
  ScriptResult result;
  bool done = false;
  struct Pending {
    ScriptResult* result;
    bool* done;
  } pending{&result, &done};
  webkit_web_view_call_async_javascript_function(
      view, wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* async, gpointer data) {
        auto& p = *static_cast<Pending*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), async, &error);
        if (value == nullptr) {
          p.result->error = error->message;
          g_error_free(error);
        } else {
          char* json = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
          p.result->json = json != nullptr ? json : "undefined";
          g_free(json);
          g_object_unref(value);
        }
        *p.done = true;
      },
      &pending);
  result.finished = spin_until([&] { return done; }, bound_seconds);
  // The callback holds a pointer to this frame: a call that has not come back yet must not find
  // it gone, so wait for it without a bound once the bounded wait is over.
  while (!done) g_main_context_iteration(nullptr, TRUE);
  return result;
}

}  // namespace vexa::test::window
