#pragma once
// The command table: every command the page can call, its way of running and its body.

#include <span>
#include <string_view>

#include "app/args.hpp"
#include "app/command_error.hpp"
#include "app/state.hpp"
#include "shell/host.hpp"

namespace vexa::app {

// What a command body gets: the shared state, the host (for events) and its arguments, which it
// reads before it takes any lock.
struct CommandContext {
  AppState& state;
  shell::Host& host;
  const Args& args;
};

using CommandBody = Reply (*)(const CommandContext&);

// Sync: local database and memory work only, one call at a time in the order of the calls.
// Async: may wait for the directory or the system; runs beside everything else. Each call runs on
// a task of its own either way.
enum class Runs : bool { Sync, Async };

struct CommandEntry {
  std::string_view name;
  Runs runs;
  CommandBody body;
};

// The commands whose bodies exist, matched byte for byte.
std::span<const CommandEntry> command_table();
const CommandEntry* find_command(std::string_view name);

// Reads the arguments from `args`, runs the body and answers the call. Every text of `args` is
// overwritten with zeros before the answer goes out, on every path (the shell's rejections of
// unreadable arguments included): connect_directory's request holds a password, and a caller may
// send one along with any other command.
// `repeated_keys`: the keys that occurred more than once in `args` as sent (CommandCall).
void run_command(const CommandEntry& entry, AppState& state, shell::Host& host, nlohmann::json& args,
                 bool bytes_payload, shell::Responder& responder, std::span<const std::string> repeated_keys = {});

}  // namespace vexa::app
