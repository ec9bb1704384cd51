/*
 * Builds a modal information dialog that carries the product's title and icon, is centred and
 * fixed in size, and runs it to its end: make_message_dialog returns it unshown, and
 * show_message_dialog blocks until it is answered, then destroys it.
 */
#include "shell/gtk/message_dialog.hpp"

#include <string>

#include "shell/gtk/app_identity.hpp"
#include "shell/gtk/main_window.hpp"

namespace vexa::shell::gtk {

GtkWidget* make_message_dialog(const AppContext& context, std::string_view text) {
  // A string_view need not end in a null byte, so the text is copied before c_str.
  const std::string message(text);
  const std::string title(kProductName);
  // The text goes in as an argument of "%s", never as a format or as markup.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_CLOSE, "%s",
                                             message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(GTK_WINDOW(dialog), FALSE);
  set_window_icon(GTK_WINDOW(dialog), context);
  // Enter answers with Close.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CLOSE);
  return dialog;
}

void show_message_dialog(const AppContext& context, std::string_view text) {
  GtkWidget* dialog = make_message_dialog(context, text);
  // Runs a nested main loop until any response, closing the window included.
  gtk_dialog_run(GTK_DIALOG(dialog));
  // gtk_dialog_run does not destroy the toplevel, so this frees it.
  gtk_widget_destroy(dialog);
}

}  // namespace vexa::shell::gtk
