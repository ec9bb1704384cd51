#pragma once
// How a command's answer reaches the page in the window, shared by the two sides: the command
// channel in the program's process (reply_carrier.hpp) and the program's extension of WebKit's
// page process (web_process/reply_store.cpp).
//
// An answer can be many megabytes (the preview of a large plan). Made into a script string in
// the program's process it would be converted, serialised and copied over several times on the
// thread that also draws the window; WebKit's own scheme requests move it to the page in 8 KiB
// pieces, each a round of the main loop and a message of its own. So the answer's envelope
// ({"ok":…,"value"|"error":…}, as the back end's JSON writer gave the value, with its code points
// beyond ASCII as \u escapes) goes to the page process as bytes, in one sealed memory file that
// travels as a file descriptor beside a short message, and the page parses those bytes once:
//
//   1. The channel writes the envelope into a sealed memory file and sends the page the user
//      message kReplyMessage: its parameter the answer's token (a random version-4 UUID, made
//      for this one answer), its one file descriptor the file.
//   2. Then it answers the script message with the JSON text {"carried":"<token>"}.
//   3. The extension keeps the file under its token for the page's current document. The page's
//      script (shell/page/host.js) calls kTakeFunction(token, into) when the script message's
//      answer is in and gets the envelope's bytes as a Uint8Array, once: the token is then gone.
//      The bytes are copied into the memory of the Uint8Array `into` when it is large enough
//      (the page keeps the memory of an earlier answer for that), else into new memory. A token
//      that is not waiting (taken already, guessed, of an earlier document) gives null, and so
//      does a file that is not sealed or holds a byte beyond ASCII.
//
// Both messages go from the window's main thread to the page in this order over WebKit's one
// connection to the page's process, so the file is there before the page asks for it.
// kTakeFunction exists only in the main frame of the program's own pages.

#include <cstddef>

namespace vexa::shell::gtk {

inline constexpr const char* kReplyMessage = "vexa-reply";
inline constexpr const char* kTakeFunction = "__VEXA_HOST_TAKE__";
// A token is a version-4 UUID text.
inline constexpr std::size_t kReplyTokenLength = 36;

}  // namespace vexa::shell::gtk
