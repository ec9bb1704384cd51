#pragma once
// Driving a web view of the real window from a test: running the main loop until a condition
// holds, and running script in the page.

#include <webkit2/webkit2.h>

#include <functional>
#include <string>

namespace vexa::test::window {

// Runs the main loop until `done` holds or `bound_seconds` have passed; returns `done()`. The
// bound is no time limit of the behaviour under test, only a guard against a broken build
// hanging the suite.
bool spin_until(const std::function<bool()>& done, unsigned bound_seconds = 60);

struct ScriptResult {
  bool finished = false;   // false: the bound passed first
  std::string json;        // the page's own JSON text of the value ("undefined" for none)
  std::string error;       // the script's failure, when it threw
};

// Runs `body` as the body of an async function in the page and gives its result as the page's
// own JSON text of it (the view's conversion of objects back to this side does not keep the
// order of their keys).
// `bound_seconds` as for spin_until.
ScriptResult run_script(WebKitWebView* view, const std::string& body, unsigned bound_seconds = 60);

}  // namespace vexa::test::window
