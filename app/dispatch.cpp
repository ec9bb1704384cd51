#include "app/dispatch.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>

#include "app/hooks.hpp"

namespace vexa::app {
namespace {

// Synchronous commands run on the host's main thread inside dispatch_command; asynchronous
// ones on a task of their own. Grows as command bodies are built: a command without a body is
// not listed, so its calls get the host's "not found" rejection.
constexpr std::array<CommandEntry, 0> kCommands{};

void answer(shell::Responder& responder, Reply reply) {
  if (reply) {
    responder.resolve(std::move(*reply));
  } else {
    responder.reject(std::move(reply.error().json));
  }
}

}  // namespace

std::span<const CommandEntry> command_table() { return kCommands; }

const CommandEntry* find_command(std::string_view name) {
  for (const CommandEntry& entry : kCommands) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

bool dispatch_command(shell::Host& host, shell::CommandCall& call) {
  const CommandEntry* entry = find_command(call.name);
  if (entry == nullptr) return false;

  std::shared_ptr<AppState> state = host.state<AppState>();
  if (!state) {
    // The host serves no call before the setup step has registered the state.
    std::fputs("fatal: a command was dispatched before the setup step\n", stderr);
    std::abort();
  }

  if (entry->runs == Runs::Sync) {
    const Args args(entry->name, call.args, call.bytes_payload);
    answer(call.responder, entry->body(CommandContext{*state, host, args}));
    return true;
  }

  host.spawn([entry, state, &host, object = std::move(call.args), bytes = call.bytes_payload,
              responder = std::move(call.responder)]() mutable {
    const Args args(entry->name, object, bytes);
    answer(responder, entry->body(CommandContext{*state, host, args}));
  });
  return true;
}

}  // namespace vexa::app
