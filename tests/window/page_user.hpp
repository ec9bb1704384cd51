#pragma once
// Acting on the page of the real window as a user does, from a test: controls found by the text a
// user reads, clicked with real DOM events, fields typed into, and waits for what the user would
// see. The page-side helpers (window.__walk) are put into each document that a call meets, so a
// new document (a reload, a new page process) needs nothing of the test.

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <string>

namespace vexa::test::window {

// `text` as a JavaScript string literal.
std::string js_text(const std::string& text);

class UserOnPage {
 public:
  explicit UserOnPage(WebKitWebView* view) : view_(view) {}

  // Runs `body` as the body of an async function in the page (see run_script) and gives its JSON
  // text; a script that throws or does not finish fails the test.
  std::string page(const std::string& body) const;

  // Waits until the page-side expression is true; `bound_seconds` as for spin_until.
  ::testing::AssertionResult until(const std::string& expression, unsigned bound_seconds = 60) const;
  ::testing::AssertionResult shows(const std::string& text) const;
  ::testing::AssertionResult at_path(const std::string& path) const;
  // Clicks the visible control (button, link, tab) named `name` inside `root` once it is there
  // and enabled.
  ::testing::AssertionResult click(const std::string& name, const std::string& root = "document") const;

 private:
  WebKitWebView* view_;
};

}  // namespace vexa::test::window
