#pragma once
// The program's own URI scheme: it serves the embedded front end (shell/assets) to the view,
// with the headers of each response, among them the content security policy of every page.

#include <webkit2/webkit2.h>

namespace vexa::shell::gtk {

// Registers the scheme on `context` as secure and CORS-enabled. Main thread, before any view of
// the context loads a page.
void register_asset_scheme(WebKitWebContext* context);

}  // namespace vexa::shell::gtk
