#pragma once
// The program's side of carrying a command's answer to the page (reply_carriage.hpp): the
// answer's envelope in a sealed memory file, and handing that file to the page.

#include <webkit2/webkit2.h>

#include <expected>
#include <string>
#include <string_view>

#include "shell/gtk/unique_fd.hpp"

namespace vexa::shell::gtk {

class CarriedReply {
 public:
  // The envelope {"ok":true,"value":<json>} or {"ok":false,"error":<json>} in a new memory file,
  // sealed against every change. `json` is the answer's JSON text as the back end's writer or the
  // shell wrote it; it goes in as it stands, but for every code point beyond ASCII, which is
  // written as its \u escape: the same value, in the same order, as a text of ASCII alone. Any
  // thread. Fails only when the system gives no memory file, with the reason.
  static std::expected<CarriedReply, std::string> write(bool ok, std::string_view json);

  // Sends the file to the page of `view` under `token`, for the page's document `document` (the
  // identifier that the page sent with the call), and gives it up. Main thread.
  void send(WebKitWebView* view, const std::string& token, const std::string& document) &&;

 private:
  explicit CarriedReply(UniqueFd file) : file_(std::move(file)) {}
  UniqueFd file_;
};

// Whether `text` has the outline of one JSON value: its first and last bytes could begin and end
// the same value (an object, an array, a string, a number) or it is one of the three literals.
// Looks at no more than its ends, so that a text of many megabytes costs nothing; what it misses,
// the page's parse refuses. The answers come from the back end's JSON writer and the shell's
// json_text: a text without that outline (a plain text never written as JSON, an empty one) is a
// fault of the program.
bool has_json_outline(std::string_view text);

}  // namespace vexa::shell::gtk
