/*
 * Gives a test a user's hands on the page. Every script run through page() has the page-side
 * helpers placed before it, so whichever document is current defines window.__walk before the
 * test's own code uses it. until() polls a page expression through spin_until, and shows(),
 * at_path() and click() build their expressions on it, quoting the test's strings with js_text.
 * click() waits for the control to exist and be enabled, then fires its mouse events in a separate
 * script.
 */
#include "page_user.hpp"

#include "view_script.hpp"

namespace vexa::test::window {
namespace {

// Finding elements by their visible text as a user reads them, and acting on them with real DOM
// events. Defined once in each document.
constexpr const char* kPageHelpers = R"JS(
if (!window.__walk) window.__walk = {
  visible(el) { return !!(el.offsetWidth || el.offsetHeight || el.getClientRects().length); },
  text(el) { return (el.innerText ?? el.textContent ?? '').replace(/\s+/g, ' ').trim(); },
  // The visible button or link whose text (or accessible name) is exactly `name`, inside `root`.
  control(name, root = document) {
    const all = [...root.querySelectorAll('button, a, [role="tab"], [role="radio"]')].filter((e) => this.visible(e));
    return all.find((e) => this.text(e) === name || e.getAttribute('aria-label') === name)
        ?? all.find((e) => this.text(e).startsWith(name)) ?? null;
  },
  dialog() { return [...document.querySelectorAll('[role="dialog"]')].find((e) => this.visible(e)) ?? null; },
  hasText(text) { return document.body.innerText.includes(text); },
  type(el, value) {
    el.focus();
    const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
    setter.call(el, value);
    el.dispatchEvent(new Event('input', { bubbles: true }));
  },
  // The row of a table (a virtualised one or a plain one) whose cell shows exactly `value`.
  row(value) {
    return [...document.querySelectorAll('[role="row"], tbody tr')].find((r) =>
      [...r.querySelectorAll('[role="cell"], td')].some((c) => this.text(c) === value)) ?? null;
  },
  click(el, init = {}) {
    el.scrollIntoView({ block: 'center' });
    for (const type of ['mousedown', 'mouseup', 'click']) {
      el.dispatchEvent(new MouseEvent(type, { bubbles: true, cancelable: true, view: window, button: 0, ...init }));
    }
  },
};
)JS";

}  // namespace

std::string js_text(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) {
    // Backslash and single quote get a backslash so they stay inside the single-quoted literal:
    // it's becomes 'it\'s'.
    if (c == '\'' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "'";
}

std::string UserOnPage::page(const std::string& body) const {
  // The helpers define window.__walk only when it is not there yet, so prepending them to every
  // script is harmless within one document.
  const ScriptResult result = run_script(view_, kPageHelpers + body);
  EXPECT_TRUE(result.finished) << body;
  EXPECT_EQ(result.error, "") << body;
  return result.json;
}

::testing::AssertionResult UserOnPage::until(const std::string& expression, unsigned bound_seconds) const {
  // The !!( ) turns any page value into a boolean, so the JSON text is exactly true or false.
  if (spin_until([&] { return page("return !!(" + expression + ")") == "true"; }, bound_seconds)) {
    return ::testing::AssertionSuccess();
  }
  // The first 3000 characters of the page's text show what the user could see when the bound ran
  // out.
  return ::testing::AssertionFailure() << "never held: " << expression << "\npage text: "
                                       << page("return document.body.innerText.slice(0, 3000)");
}

::testing::AssertionResult UserOnPage::shows(const std::string& text) const {
  return until("__walk.hasText(" + js_text(text) + ")");
}

::testing::AssertionResult UserOnPage::at_path(const std::string& path) const {
  return until("location.pathname === " + js_text(path));
}

::testing::AssertionResult UserOnPage::click(const std::string& name, const std::string& root) const {
  const std::string find = "__walk.control(" + js_text(name) + ", " + root + ")";
  // The control is looked up afresh on each poll, and null stops the && before .disabled is read.
  if (auto ready = until(find + " && !" + find + ".disabled"); !ready) return ready;
  // The element is found again in this script because each run is a separate script; page() itself
  // fails the test if the click throws.
  page("__walk.click(" + find + ")");
  return ::testing::AssertionSuccess();
}

}  // namespace vexa::test::window
