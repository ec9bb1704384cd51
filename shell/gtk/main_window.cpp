#include "shell/gtk/main_window.hpp"

#include <cstdio>
#include <filesystem>
#include <string>


#include "shell/gtk/asset_scheme.hpp"
#include "shell/gtk/automation.hpp"
#include "shell/gtk/embedded_files.hpp"
#include "shell/gtk/fatal.hpp"
#include "shell/gtk/handle.hpp"
#include "shell/gtk/navigation_guard.hpp"
#include "shell/gtk/own_origin.hpp"
#include "shell/host.hpp"

namespace vexa::shell::gtk {
namespace {

// Every answer reaches the page through the program's extension of the page process
// (reply_carriage.hpp); make_window_context found it, so a window made without it is a fault.
void set_web_process_extension(WebKitWebContext* context, const std::filesystem::path& module) {
  if (module.empty()) fatal("the window was made without its page process extension");
  webkit_web_context_set_web_extensions_directory(context, module.parent_path().c_str());
}

// The web view keeps its storage (the front end's local storage among it) in the program's data
// folder. Without a data folder (no home folder) it keeps nothing; the setup step then fails with
// the reason anyway.
GObjectRef<WebKitWebContext> make_web_context(const std::filesystem::path& web_process_module) {
  GObjectRef<WebKitWebsiteDataManager> data;
  if (const auto folder = resolve_app_data_dir()) {
    const std::string base = (*folder / "webview").string();
    const std::string cache = (*folder / "webview" / "cache").string();
    data.reset(WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory",
                                                        base.c_str(), "base-cache-directory", cache.c_str(), nullptr)));
  } else {
    data.reset(webkit_website_data_manager_new_ephemeral());
  }
  GObjectRef<WebKitWebContext> context(webkit_web_context_new_with_website_data_manager(data.get()));
  webkit_web_context_set_cache_model(context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  set_web_process_extension(context.get(), web_process_module);
  register_asset_scheme(context.get());
  refuse_downloads(context.get());
  return context;
}

GObjectRef<WebKitSettings> make_settings() {
  GObjectRef<WebKitSettings> settings(webkit_settings_new());
  webkit_settings_set_enable_developer_extras(settings.get(), FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings.get(), FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings.get(), FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings.get(), FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings.get(), FALSE);
  return settings;
}

// The page side of the shell, at document start, in the main frame of the program's own pages.
void add_page_script(WebKitUserContentManager* manager) {
  const std::span<const std::uint8_t> bytes = page_host_script();
  const std::string source(bytes.begin(), bytes.end());
  const std::string pattern(kOwnPagesPattern);
  const char* const allow[] = {pattern.c_str(), nullptr};
  const UserScriptRef script(webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr));
  webkit_user_content_manager_add_script(manager, script.get());
}

const char* termination_text(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED: return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return "went beyond its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: return "was ended";
  }
  return "ended";
}

// The page's process has ended (it crashed or was killed, by the system among others): the view
// keeps showing its last frame and would answer nothing ever again. It loads the start page again,
// in a new page process, marked so that the front end tells the user what happened. What the
// back end is doing (a run that executes) goes on; the new page shows it.
void on_page_process_ended(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
  std::fprintf(stderr, "the page's process %s; the start page is loaded again\n", termination_text(reason));
  const std::string start(kRecoveredStartUri);
  webkit_web_view_load_uri(view, start.c_str());
}

// The view shows the tooltip of the element under the pointer, and asks the page for it again only
// when the pointer moves: a page that puts other content under a resting pointer (the front end
// going to another of its pages) would leave the tooltip of what was there on the screen. Every
// change of the page's address hides it, as the view itself does for an element without one; the
// next move of the pointer shows the tooltip of what is there now.
void on_address_changed(WebKitWebView* view, GParamSpec*, gpointer) {
  GtkWidget* widget = GTK_WIDGET(view);
  gtk_widget_set_has_tooltip(widget, FALSE);
  gtk_widget_trigger_tooltip_query(widget);
}

}  // namespace

void set_window_icon(GtkWindow* window, const AppContext& context) {
  const GBytesRef pixels(g_bytes_new(context.icon_rgba.data(), context.icon_rgba.size()));
  const GObjectRef<GdkPixbuf> icon(
      gdk_pixbuf_new_from_bytes(pixels.get(), GDK_COLORSPACE_RGB, TRUE, 8, kIconSize, kIconSize, kIconSize * 4));
  gtk_window_set_icon(window, icon.get());
}

MainWindow create_main_window(const AppContext& context, CommandChannel& channel) {
  const WindowSettings& settings = context.window;
  const GObjectRef<WebKitWebContext> web_context = make_web_context(context.web_process_module);
  const GObjectRef<WebKitUserContentManager> content(webkit_user_content_manager_new());
  channel.attach(content.get());
  add_page_script(content.get());
  const GObjectRef<WebKitSettings> web_settings = make_settings();

  // The view holds its own references to the context, the content manager and the settings.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context.get(),
                                            "user-content-manager", content.get(), "settings", web_settings.get(),
                                            "is-controlled-by-automation", context.automation ? TRUE : FALSE,
                                            nullptr));
  guard_navigation(view);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(&on_page_process_ended), nullptr);
  g_signal_connect(view, "notify::uri", G_CALLBACK(&on_address_changed), nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  const std::string label(settings.label);
  const std::string title(settings.title);
  gtk_widget_set_name(window, label.c_str());
  gtk_window_set_role(GTK_WINDOW(window), label.c_str());
  gtk_window_set_title(GTK_WINDOW(window), title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), settings.width, settings.height);
  GdkGeometry limits{};
  limits.min_width = settings.min_width;
  limits.min_height = settings.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &limits, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  set_window_icon(GTK_WINDOW(window), context);
  if (context.automation) allow_automation(web_context.get(), view, window);

  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  const std::string start(settings.start_uri);
  webkit_web_view_load_uri(view, start.c_str());
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(GTK_WIDGET(view));
  return MainWindow{window, view};
}

}  // namespace vexa::shell::gtk
