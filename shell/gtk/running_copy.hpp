#pragma once
// The copy of the program that holds a data folder, as a second start finds it on the desktop.
//
// On X11 the running copy's window is a toplevel of the program's class on this machine whose
// process (_NET_WM_PID) holds the data folder open. A window manager that follows the EWMH is
// asked to activate it, as a task bar would; without a window manager the window is raised and
// given the focus directly. Wayland lets no program bring another's window forward: there
// nothing is done.

#include <filesystem>

namespace vexa::shell::gtk {

// Brings the window of the other process that holds `data_dir` to the front. Returns whether
// such a window was found and asked to come forward. Main thread, after GTK is initialised.
bool raise_running_copy(const std::filesystem::path& data_dir);

}  // namespace vexa::shell::gtk
