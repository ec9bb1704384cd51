// What the window tests do to windows from outside, as a window manager or a user would:
//   x11_window_tool close <window id>              asks the window to close (WM_DELETE_WINDOW)
//   x11_window_tool resize <window id> <w> <h>     asks for a new size
//   x11_window_tool cover <x> <y> <w> <h>          maps a window of its own there, prints its id
//                                                  and keeps it until the tool is ended
//   x11_window_tool topmost <x> <y>                prints the top-level window that is seen at
//                                                  that point of the screen (the topmost mapped one;
//                                                  below a window manager's frame, the client in it)
//   x11_window_tool minimise <window id>           asks the window manager to minimise the window
//   x11_window_tool click <window id> <x> <y>      moves the pointer to that point of the window
//                                                  and clicks the first button, as a mouse does
// Window ids are hexadecimal ("0x200003"), as xwininfo prints them. Exit status 0 when the
// request was sent.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

struct DisplayCloser {
  void operator()(Display* display) const { XCloseDisplay(display); }
};

int usage() {
  std::fputs(
      "usage: x11_window_tool close <id> | resize <id> <width> <height> | cover <x> <y> <width> <height> |\n"
      "       topmost <x> <y> | minimise <id> | click <id> <x> <y>\n",
      stderr);
  return 2;
}

int number(const char* text) { return std::atoi(text); }

std::vector<Window> children_of(Display* display, Window parent) {
  Window root_return = None;
  Window parent_return = None;
  Window* children = nullptr;
  unsigned int count = 0;
  std::vector<Window> found;
  if (XQueryTree(display, parent, &root_return, &parent_return, &children, &count) != 0 && children != nullptr) {
    found.assign(children, children + count);
  }
  if (children != nullptr) XFree(children);
  return found;
}

// The client window in a window manager's frame: the first window below it, breadth first, that
// the manager marked with WM_STATE; the window itself where there is no manager (no WM_STATE).
Window client_of(Display* display, Window frame) {
  const Atom wm_state = XInternAtom(display, "WM_STATE", False);
  std::vector<Window> level{frame};
  while (!level.empty()) {
    std::vector<Window> next;
    for (const Window window : level) {
      int count = 0;
      Atom* properties = XListProperties(display, window, &count);
      bool marked = false;
      for (int i = 0; i < count; ++i) marked = marked || properties[i] == wm_state;
      if (properties != nullptr) XFree(properties);
      if (marked) return window;
      for (const Window child : children_of(display, window)) next.push_back(child);
    }
    level = std::move(next);
  }
  return frame;
}

// The topmost mapped child of the root that holds the point: XQueryTree lists the children from
// the bottom of the stack to its top.
Window topmost_at(Display* display, int x, int y) {
  const std::vector<Window> stack = children_of(display, DefaultRootWindow(display));
  for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, *it, &attributes) == 0 || attributes.map_state != IsViewable) continue;
    if (x >= attributes.x && x < attributes.x + attributes.width && y >= attributes.y &&
        y < attributes.y + attributes.height) {
      return client_of(display, *it);
    }
  }
  return None;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string command = argv[1];
  const std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(nullptr));
  if (!display) {
    std::fputs("x11_window_tool: cannot open the display\n", stderr);
    return 1;
  }
  const auto window_argument = [&] { return static_cast<Window>(std::strtoul(argv[2], nullptr, 16)); };

  if (command == "close" && argc == 3) {
    const Window window = window_argument();
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display.get(), "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display.get(), "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display.get(), window, False, NoEventMask, &event);
  } else if (command == "resize" && argc == 5) {
    XResizeWindow(display.get(), window_argument(), static_cast<unsigned>(number(argv[3])),
                  static_cast<unsigned>(number(argv[4])));
  } else if (command == "cover" && argc == 6) {
    const Window root = DefaultRootWindow(display.get());
    const Window cover = XCreateSimpleWindow(display.get(), root, number(argv[2]), number(argv[3]),
                                             static_cast<unsigned>(number(argv[4])),
                                             static_cast<unsigned>(number(argv[5])), 0, 0, 0x808080);
    XSizeHints hints{};
    hints.flags = USPosition | USSize;
    XSetWMNormalHints(display.get(), cover, &hints);
    XMapRaised(display.get(), cover);
    XSync(display.get(), False);
    std::printf("0x%lx\n", cover);
    std::fflush(stdout);
    for (;;) pause();
  } else if (command == "topmost" && argc == 4) {
    std::printf("0x%lx\n", topmost_at(display.get(), number(argv[2]), number(argv[3])));
  } else if (command == "minimise" && argc == 3) {
    XIconifyWindow(display.get(), window_argument(), DefaultScreen(display.get()));
  } else if (command == "click" && argc == 5) {
    int x = 0;
    int y = 0;
    Window child = None;
    XTranslateCoordinates(display.get(), window_argument(), DefaultRootWindow(display.get()), number(argv[3]),
                          number(argv[4]), &x, &y, &child);
    XTestFakeMotionEvent(display.get(), -1, x, y, CurrentTime);
    XTestFakeButtonEvent(display.get(), 1, True, CurrentTime);
    XTestFakeButtonEvent(display.get(), 1, False, CurrentTime);
  } else {
    return usage();
  }
  XSync(display.get(), False);
  return 0;
}
