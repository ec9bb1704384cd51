#include "app/dispatch.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "app/commands/connection.hpp"
#include "app/commands/directory.hpp"
#include "app/commands/groups.hpp"
#include "app/commands/projects.hpp"
#include "app/commands/runs.hpp"
#include "app/commands/sign_in.hpp"
#include "app/hooks.hpp"
#include "core/model/json_wipe.hpp"
#include "core/model/secret_text.hpp"

namespace vexa::app {
namespace {

// Synchronous commands do only local database and memory work and run one at a time in the order
// of their calls; asynchronous ones may wait for the directory and run side by side. Both run on
// tasks, never on the host's main thread, which draws the window: a preview of tens of thousands
// of changes must not freeze the page that shows its loading state. Grows as command bodies are
// built: a command without a body is not listed, so its calls get the host's "not found"
// rejection.
constexpr CommandEntry kCommands[] = {
    {"list_projects", Runs::Sync, commands::list_projects},
    {"create_project", Runs::Sync, commands::create_project},
    {"update_project", Runs::Sync, commands::update_project},
    {"delete_project", Runs::Sync, commands::delete_project},
    {"list_plans", Runs::Sync, commands::list_plans},
    {"create_plan", Runs::Sync, commands::create_plan},
    {"rename_plan", Runs::Sync, commands::rename_plan},
    {"delete_plan", Runs::Sync, commands::delete_plan},
    {"create_group", Runs::Sync, commands::create_group},
    {"update_group", Runs::Sync, commands::update_group},
    {"delete_group", Runs::Sync, commands::delete_group},
    {"undo_plan_edit", Runs::Sync, commands::undo_plan_edit},
    {"redo_plan_edit", Runs::Sync, commands::redo_plan_edit},
    {"plan_history_state", Runs::Sync, commands::plan_history_state},
    {"connect_directory", Runs::Async, commands::connect_directory},
    {"connect_demo", Runs::Async, commands::connect_demo},
    {"disconnect_directory", Runs::Async, commands::disconnect_directory},
    {"connection_status", Runs::Async, commands::connection_status},
    {"discover_environment", Runs::Async, commands::discover_environment},
    {"read_directory", Runs::Async, commands::read_directory},
    {"latest_snapshot", Runs::Sync, commands::latest_snapshot},
    {"list_attributes", Runs::Sync, commands::list_attributes},
    {"users_with_values", Runs::Sync, commands::users_with_values},
    {"attribute_overview", Runs::Sync, commands::attribute_overview},
    {"preview_plan", Runs::Sync, commands::preview_plan},
    {"apply_plan", Runs::Async, commands::apply_plan},
    {"rollback_run", Runs::Async, commands::rollback_run},
    {"redo_run", Runs::Async, commands::redo_run},
    {"list_runs", Runs::Sync, commands::list_runs},
    {"run_details", Runs::Sync, commands::run_details},
    {"audit_log", Runs::Sync, commands::audit_log},
};

void answer(shell::Responder& responder, Reply reply) {
  if (reply) {
    responder.resolve(std::move(*reply));
  } else {
    responder.reject(std::move(reply.error().json));
  }
}

}  // namespace

std::span<const CommandEntry> command_table() { return kCommands; }

void run_command(const CommandEntry& entry, AppState& state, shell::Host& host, nlohmann::json& args,
                 bool bytes_payload, shell::Responder& responder, std::span<const std::string> repeated_keys) {
  Reply reply = [&] {
    const Args reader(entry.name, args, bytes_payload, repeated_keys);
    return entry.body(CommandContext{state, host, reader});
  }();
  core::model::wipe_json_texts(args);
  // The frames that the body has left on the task's thread may hold pieces of the arguments.
  core::model::wipe_stack_below();
  answer(responder, std::move(reply));
}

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

  // A synchronous command's turn comes after those of the synchronous calls dispatched before it,
  // and ends once it has answered, so that their answers go out in the order of the calls too.
  std::optional<Turns::Ticket> turn;
  if (entry->runs == Runs::Sync) turn = state->sync_turns.draw();

  host.spawn([entry, state, turn, &host, object = std::move(call.args), bytes = call.bytes_payload,
              responder = std::move(call.responder), repeated = std::move(call.repeated_keys)]() mutable {
    if (turn) state->sync_turns.wait_for(*turn);
    run_command(*entry, *state, host, object, bytes, responder, repeated);
    if (turn) state->sync_turns.end(*turn);
    // run_command's own frame, and what the calls it made before its wipe saved above that wipe
    // (the first call of a library function saves every vector register in the caller's frame).
    core::model::wipe_stack_below();
  });
  return true;
}

}  // namespace vexa::app
