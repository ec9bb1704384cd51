#pragma once
// The two program hooks that every host is built with.

#include <expected>
#include <string>

#include "shell/host.hpp"

namespace vexa::app {

// The command handler. Called on the host's main thread for every call. Returns false, leaving
// the call untouched, when no command has the call's name (the host then rejects it with
// shell::command_not_found). Otherwise the call's task has been started when it returns true: no
// command body runs on the main thread, so the window draws while a command runs.
bool dispatch_command(shell::Host& host, shell::CommandCall& call);

// The setup step: makes the data folder, locks it for this process (a second copy on the same
// folder stops here with "Vexa Orrin is already running with this data folder"), takes over the
// older database once, opens and migrates the database and registers the application state with
// the host. Runs once on the
// main thread before any call is served; the error text ends the start.
std::expected<void, std::string> setup_app_state(shell::Host& host);

// The hooks as a host takes them.
inline shell::AppHooks app_hooks() { return {dispatch_command, setup_app_state}; }

}  // namespace vexa::app
