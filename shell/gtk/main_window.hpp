#pragma once
// The program's one window, "main": a GTK window holding the web view of the embedded front end.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/gtk/app_context.hpp"
#include "shell/gtk/command_channel.hpp"

namespace vexa::shell::gtk {

struct MainWindow {
  // Owned by GTK, as every toplevel is, until it is destroyed.
  GtkWidget* window = nullptr;
  // Owned by the window.
  WebKitWebView* view = nullptr;
};

// Creates the window with its view, connects the command channel and the page script, shows the
// window and starts loading the start page. Main thread, once.
MainWindow create_main_window(const AppContext& context, CommandChannel& channel);

// Gives `window` the program's icon (the context's 32x32 pixels).
void set_window_icon(GtkWindow* window, const AppContext& context);

}  // namespace vexa::shell::gtk
