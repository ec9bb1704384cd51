#pragma once
// Reading one JSON text that comes from outside the program (a request line of the test driver, a
// message of the window's page) into a value, without leaving a copy of its texts behind and
// without any step whose depth follows the input's.
//
// The text may carry a password (connect_directory), so the reader keeps no buffer of its own:
// every string is decoded straight into the value that holds it, and a value that is dropped (the
// first of two equal keys, or everything read of a text that turns out not to be JSON) has its
// texts wiped first. The caller wipes the value it gets (WipeJsonTextsOnExit).
//
// The reader itself is iterative, and containers nested deeper than the bound are not built, so
// the value can be walked by recursive code (a writer, a copy) without running out of stack. The
// rest of such a text is still read: the caller can tell a text that nests too deep from one that
// is not JSON, and still use the members that were built (an id to answer with).
//
// The grammar is RFC 8259's, as nlohmann's parser takes it: one value with white space around it,
// strings of well-formed UTF-8 whose escapes form whole code points, integers as signed or
// unsigned 64-bit numbers (others as floating point), no comments. Pure function; any thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vexa::core::model {

// The deepest nesting a message may have; the message's own object counts as the first level.
// Far beyond any command's arguments.
inline constexpr std::size_t kMaxJsonNesting = 64;
// The most repeated keys a message's reading records. A reader refuses a record at the first it
// finds there; the bound (with the one that keeps the recorded pointers within the message's own
// size) keeps a small message that repeats keys deep under long keys, again and again, from
// costing memory and time far beyond its size. A message beyond either bound is refused as a
// whole: a repetition that was not recorded could be one that a reader would have refused.
inline constexpr std::size_t kMaxRepeatedKeys = 64;

struct JsonMessage {
  enum class Problem : std::uint8_t {
    None,
    NotJson,         // value is discarded
    TooDeep,         // value holds null in place of every container beyond the bound
    TooManyRepeats,  // more repeated keys than are recorded; value is complete (an id to answer with)
  };
  Problem problem = Problem::None;
  nlohmann::json value;
  // The keys that occurred more than once in their object, as JSON pointers (RFC 6901) in the
  // order of their repeated occurrences: the first kMaxRepeatedKeys of them, as long as their
  // pointers together are no longer than the text; with more, the rest are not recorded and the
  // problem is TooManyRepeats (unless it is TooDeep). The value keeps the last of the values, as
  // nlohmann's parser does; the earlier ones are wiped, and so are the repetitions recorded inside
  // them.
  std::vector<std::string> repeated_keys;
};

JsonMessage read_json_message(std::string_view text, std::size_t max_nesting = kMaxJsonNesting);

// Why a message with `problem` (TooDeep or TooManyRepeats) is refused, the message being called
// `what` ("line", "message"): "the line nests deeper than 64 levels", "the line repeats keys more
// often than 64 times (or under paths longer than the line)".
std::string refusal_text(JsonMessage::Problem problem, std::string_view what);

}  // namespace vexa::core::model
