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

enum class Runs : bool { Sync, Async };

struct CommandEntry {
  std::string_view name;
  Runs runs;
  CommandBody body;
};

// The commands whose bodies exist, matched byte for byte.
std::span<const CommandEntry> command_table();
const CommandEntry* find_command(std::string_view name);

}  // namespace vexa::app
