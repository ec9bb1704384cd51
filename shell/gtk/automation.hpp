#pragma once
// Driving the window from a test through WebKit's WebDriver service (WebKitWebDriver), which starts
// the program with --automation and speaks to WebKit's automation inside it. Only the tests pass
// that option: without it nothing here is switched on, and no automation session can reach the
// window.

#include <webkit2/webkit2.h>

#include <span>

namespace vexa::shell::gtk {

// Whether the program's arguments ask for a window that a test drives: the option --automation
// among them. Every other argument is ignored, as before.
bool automation_requested(std::span<char* const> arguments);

// Lets the one automation session that WebKit's WebDriver service starts in this process drive
// `view` (made with "is-controlled-by-automation" set): the session names the program, takes the
// window's own view as its browsing context, and closing that context closes the window (the
// service's end of the session ends the program). The view's pages write their console messages
// to standard output, so that the test sees the errors that they did not catch. `window` is the
// view's toplevel.
void allow_automation(WebKitWebContext* context, WebKitWebView* view, GtkWidget* window);

}  // namespace vexa::shell::gtk
