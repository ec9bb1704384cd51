#include "shell/gtk/running_copy.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "shell/gtk/app_identity.hpp"

namespace vexa::shell::gtk {
namespace {

// A property's items as Xlib returns them: 32-bit items come as longs.
std::vector<unsigned long> long_property(Display* x, Window window, Atom property, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> items;
  if (XGetWindowProperty(x, window, property, 0, 1 << 16, False, type, &actual, &format, &count, &after, &data) ==
          Success &&
      data != nullptr && actual == type && format == 32) {
    const auto* values = reinterpret_cast<const unsigned long*>(data);
    items.assign(values, values + count);
  }
  if (data != nullptr) XFree(data);
  return items;
}

std::optional<std::string> text_property(Display* x, Window window, Atom property) {
  XTextProperty text{};
  if (XGetTextProperty(x, window, &text, property) == 0) return std::nullopt;
  std::optional<std::string> value;
  if (text.value != nullptr && text.format == 8) value.emplace(reinterpret_cast<const char*>(text.value), text.nitems);
  if (text.value != nullptr) XFree(text.value);
  return value;
}

bool is_program_window(Display* x, Window window) {
  XClassHint hint{};
  if (XGetClassHint(x, window, &hint) == 0) return false;
  const bool ours = hint.res_name != nullptr && std::string_view(hint.res_name) == kProgramName;
  if (hint.res_name != nullptr) XFree(hint.res_name);
  if (hint.res_class != nullptr) XFree(hint.res_class);
  return ours;
}

// The top-level client windows: the window manager's list where it keeps one; else the root's
// children and, below a manager's frames, their children that carry a class.
std::vector<Window> client_windows(Display* x, Window root) {
  const Atom client_list = XInternAtom(x, "_NET_CLIENT_LIST", False);
  if (std::vector<unsigned long> listed = long_property(x, root, client_list, XA_WINDOW); !listed.empty()) {
    return {listed.begin(), listed.end()};
  }
  std::vector<Window> found;
  const auto children = [x](Window parent) {
    Window root_return = None;
    Window parent_return = None;
    Window* list = nullptr;
    unsigned int count = 0;
    std::vector<Window> out;
    if (XQueryTree(x, parent, &root_return, &parent_return, &list, &count) != 0 && list != nullptr) {
      out.assign(list, list + count);
    }
    if (list != nullptr) XFree(list);
    return out;
  };
  for (const Window top : children(root)) {
    XClassHint hint{};
    if (XGetClassHint(x, top, &hint) != 0) {
      if (hint.res_name != nullptr) XFree(hint.res_name);
      if (hint.res_class != nullptr) XFree(hint.res_class);
      found.push_back(top);
      continue;
    }
    for (const Window inner : children(top)) found.push_back(inner);
  }
  return found;
}

// A window that a user can see or bring back: mapped, or minimised by a window manager (which
// unmaps it and marks it iconic). GTK's hidden leader window is neither.
bool is_shown_or_minimised(Display* x, Window window) {
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(x, window, &attributes) == 0) return false;
  if (attributes.map_state == IsViewable) return true;
  const Atom wm_state = XInternAtom(x, "WM_STATE", False);
  const std::vector<unsigned long> state = long_property(x, window, wm_state, wm_state);
  return !state.empty() && state[0] == IconicState;
}

// Whether process `pid` has `folder` open (the running copy holds its data folder's descriptor
// for as long as it runs).
bool holds_folder(long pid, const std::filesystem::path& folder) {
  std::error_code ec;
  const std::filesystem::path wanted = std::filesystem::weakly_canonical(folder, ec);
  if (ec) return false;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), link_ec);
    // The folder itself (its lock) or a file in it (the lock file, the database).
    if (!link_ec && (target == wanted || target.parent_path() == wanted)) return true;
  }
  return false;
}

std::string host_name() {
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

std::optional<Window> running_copy_window(Display* x, const std::filesystem::path& data_dir) {
  const Window root = DefaultRootWindow(x);
  const Atom wm_pid = XInternAtom(x, "_NET_WM_PID", False);
  const Atom client_machine = XInternAtom(x, "WM_CLIENT_MACHINE", False);
  const std::string machine = host_name();
  for (const Window window : client_windows(x, root)) {
    if (!is_program_window(x, window)) continue;
    const std::vector<unsigned long> pid = long_property(x, window, wm_pid, XA_CARDINAL);
    if (pid.empty() || static_cast<pid_t>(pid[0]) == getpid()) continue;
    if (text_property(x, window, client_machine) != machine) continue;
    if (!is_shown_or_minimised(x, window)) continue;
    if (holds_folder(static_cast<long>(pid[0]), data_dir)) return window;
  }
  return std::nullopt;
}

bool window_manager_supports(Display* x, Atom atom) {
  const Atom supported = XInternAtom(x, "_NET_SUPPORTED", False);
  for (const unsigned long item : long_property(x, DefaultRootWindow(x), supported, XA_ATOM)) {
    if (item == atom) return true;
  }
  return false;
}

// The time of the start that the desktop announced ("..._TIME<server time>"), or CurrentTime.
Time start_time(GdkDisplay* display) {
  const char* id = gdk_x11_display_get_startup_notification_id(display);
  if (id == nullptr) return CurrentTime;
  const char* mark = std::strstr(id, "_TIME");
  if (mark == nullptr) return CurrentTime;
  return static_cast<Time>(std::strtoul(mark + 5, nullptr, 10));
}

void bring_forward(GdkDisplay* display, Display* x, Window window) {
  const Window root = DefaultRootWindow(x);
  const Atom active = XInternAtom(x, "_NET_ACTIVE_WINDOW", False);
  if (window_manager_supports(x, active)) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = active;
    event.xclient.format = 32;
    // The request comes from the user's own start of the program, as from a task bar: source 2.
    event.xclient.data.l[0] = 2;
    event.xclient.data.l[1] = static_cast<long>(start_time(display));
    XSendEvent(x, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  } else {
    XMapRaised(x, window);
    XSetInputFocus(x, window, RevertToParent, CurrentTime);
  }
}

}  // namespace

bool raise_running_copy(const std::filesystem::path& data_dir) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* x = gdk_x11_display_get_xdisplay(display);
  // The other copy's windows may go away while they are looked at: such errors are expected.
  gdk_x11_display_error_trap_push(display);
  const std::optional<Window> window = running_copy_window(x, data_dir);
  if (window) bring_forward(display, x, *window);
  XFlush(x);
  gdk_x11_display_error_trap_pop_ignored(display);
  return window.has_value();
}

}  // namespace vexa::shell::gtk
