#include "shell/gtk/automation.hpp"

#include <algorithm>
#include <string>
#include <string_view>

#include "shell/gtk/app_identity.hpp"
#include "shell/gtk/fatal.hpp"

namespace vexa::shell::gtk {
namespace {

constexpr std::string_view kAutomationOption = "--automation";

struct Automated {
  WebKitWebView* view;
  GtkWidget* window;
};

// The service asks for the browsing context of its session: the window's view, the only one.
WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<Automated*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  const std::string name(kProgramName);
  webkit_application_info_set_name(info, name.c_str());
  webkit_application_info_set_version(info, 0, 1, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(&on_create_web_view), data);
}

// The session closes its browsing context when it ends: the window closes, and the program ends
// as it does when the user closes it.
void on_close(WebKitWebView*, gpointer data) { gtk_widget_destroy(static_cast<Automated*>(data)->window); }

}  // namespace

bool automation_requested(std::span<char* const> arguments) {
  return std::ranges::any_of(arguments, [](const char* argument) {
    return argument != nullptr && std::string_view(argument) == kAutomationOption;
  });
}

void allow_automation(WebKitWebContext* context, WebKitWebView* view, GtkWidget* window) {
  if (!webkit_web_view_is_controlled_by_automation(view)) fatal("the window's view is not made for automation");
  // Lives as long as the process: the view and its window go only when the program ends.
  auto* automated = new Automated{view, window};
  webkit_web_context_set_automation_allowed(context, TRUE);
  // The test sees what its pages report to their console, an error that a page threw and did not
  // catch among it ("CONSOLE JS ERROR ..."), from the first script of every document on.
  webkit_settings_set_enable_write_console_messages_to_stdout(webkit_web_view_get_settings(view), TRUE);
  g_signal_connect(context, "automation-started", G_CALLBACK(&on_automation_started), automated);
  g_signal_connect(view, "close", G_CALLBACK(&on_close), automated);
}

}  // namespace vexa::shell::gtk
