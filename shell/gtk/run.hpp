#pragma once
// The start of the real program and its event loop.

#include <span>

#include "shell/host.hpp"

namespace vexa::shell::gtk {

// Makes the window's context (make_window_context, with the extension beside the program's own
// file), initialises GTK, and runs the main loop: when the loop is ready it creates the window
// "main" and then calls the setup hook once, before any command is served. Returns only when the
// start fails (with the exit status; the message has gone to standard error). When the setup hook
// fails because another copy holds the data folder, the message shows in a dialog as well, with
// that copy's window brought to the front (running_copy.hpp). Once the last window has closed,
// the process ends without waiting for tasks that are still running.
// `arguments` are the program's own (argv without the program's name); the only one that it
// knows is --automation (automation.hpp).
int run(const AppHooks& hooks, std::span<char* const> arguments = {});

}  // namespace vexa::shell::gtk
