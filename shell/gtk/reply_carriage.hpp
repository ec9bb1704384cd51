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
//      message kReplyMessage: its parameters the answer's token (a random version-4 UUID, made
//      for this one answer) and the document that the answer is for (below), its one file
//      descriptor the file.
//   2. Then it answers the script message with the JSON text {"carried":"<token>"}.
//   3. The extension keeps the file under its token for that document, when it is the page's
//      current one; an answer for any other document (one that is gone, or none) is dropped on
//      arrival. The page's script (shell/page/host.js) calls kTakeFunction(token, into) when the
//      script message's answer is in and gets the envelope's bytes as a Uint8Array, once: the
//      token is then gone. The bytes are copied into the memory of the Uint8Array `into` when it
//      is large enough (the page keeps the memory of an earlier answer for that), else into new
//      memory. A token that is not waiting (taken already, guessed, dropped, of an earlier
//      document) gives null, and so does a file that is not sealed or holds a byte beyond ASCII.
//
// Documents: the extension gives each document of the main frame a random identifier of its own,
// kDocumentGlobal in the page's global object, which the page script sends with every message
// (the message's member "document") and the channel sends back with its answer. The answers of a
// document are dropped with it.
//
// What a document keeps waiting is bounded: at most kMaxWaitingAnswers answers, and no more than
// kMaxWaitingBytes of them unless the newest alone is larger. A newer answer past either bound
// drops the oldest waiting one, whose take then gives null (the page's call is told that its
// answer was lost), so that no page script and no fault of the front end can fill the page
// process with descriptors or memory. The page script takes every answer as soon as its script
// message's answer is in, so a document holds one or two at any moment; the front end has at most
// a handful of calls on their way at once.
//
// Both messages go from the window's main thread to the page in this order over WebKit's one
// connection to the page's process, so the file is there before the page asks for it.
// kTakeFunction and kDocumentGlobal exist only in the main frame of the program's own pages.

#include <cstddef>
#include <cstdint>

namespace vexa::shell::gtk {

inline constexpr const char* kReplyMessage = "vexa-reply";
inline constexpr const char* kTakeFunction = "__VEXA_HOST_TAKE__";
inline constexpr const char* kDocumentGlobal = "__VEXA_HOST_DOCUMENT__";
// A token is a version-4 UUID text.
inline constexpr std::size_t kReplyTokenLength = 36;

// Far below the usual limit of descriptors of a process (1,024), beside the few dozen that
// WebKit's page process holds of its own.
inline constexpr std::size_t kMaxWaitingAnswers = 64;
// More than ten answers of the largest kind (the preview of 100,000 users is about 18 MB).
inline constexpr std::uint64_t kMaxWaitingBytes = std::uint64_t{256} << 20;

}  // namespace vexa::shell::gtk
