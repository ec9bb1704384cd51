#pragma once
// A small dialog of the program's own that tells why the start ends: the text, and a Close
// button that closes it. For a start from the desktop's menu, where no one reads standard error.

#include <gtk/gtk.h>

#include <string_view>

#include "shell/gtk/app_context.hpp"

namespace vexa::shell::gtk {

// The dialog with `text`, titled with the product's name and carrying its icon, centred on the
// screen; not yet shown. Owned by GTK, as every toplevel is, until it is destroyed.
GtkWidget* make_message_dialog(const AppContext& context, std::string_view text);

// Shows the dialog and returns once it has been closed (its button, Escape, or the window's own
// close). Main thread.
void show_message_dialog(const AppContext& context, std::string_view text);

}  // namespace vexa::shell::gtk
