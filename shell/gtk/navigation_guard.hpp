#pragma once
// Keeps the view on the program's own pages: every navigation to another origin (a link, a dropped
// file, a redirect, a form, a script) is refused, no new window or view is ever created, nothing
// is downloaded, every permission request is denied, and the context menu offers editing only
// (no navigation, no new windows, no inspector).

#include <webkit2/webkit2.h>

namespace vexa::shell::gtk {

// Connects the guards to `view`. Main thread, before the view loads anything.
void guard_navigation(WebKitWebView* view);

// Removes from `menu` everything but the editing entries (and the separators between them).
// Returns whether anything is left to show.
bool filter_context_menu(WebKitContextMenu* menu);

// Cancels every download that `context` starts.
void refuse_downloads(WebKitWebContext* context);

}  // namespace vexa::shell::gtk
