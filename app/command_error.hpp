#pragma once
// What a failed command rejects with: a CommandError object {"code","message"}, or, for
// arguments that cannot be read, the shell's own plain text.

#include <expected>
#include <string>
#include <string_view>

#include "core/model/core_error.hpp"

namespace vexa::app {

struct CommandError {
  std::string code;
  std::string message;

  bool operator==(const CommandError&) const = default;
};

CommandError to_command_error(const core::CoreError& error);
CommandError busy_error();
// {"code":…,"message":…}, compact, in this order. Never fails: bytes of the message that are not
// UTF-8 are written as U+FFFD.
std::string command_error_to_json(const CommandError& error);

// The JSON text a call is rejected with.
struct Rejection {
  std::string json;

  static Rejection of(const CommandError& error) { return {command_error_to_json(error)}; }
  static Rejection of(const core::CoreError& error) { return of(to_command_error(error)); }
  // A plain text made by the shell (arguments that cannot be read).
  static Rejection shell_text(std::string_view text);
};

// A command's outcome: the reply's JSON text, or the rejection.
using Reply = std::expected<std::string, Rejection>;

// Turns a core result into a reply, writing the value with `write`.
template <class T, class Write>
Reply reply_with(core::Result<T> result, Write&& write) {
  if (!result) return std::unexpected(Rejection::of(result.error()));
  return std::forward<Write>(write)(*result);
}

}  // namespace vexa::app
