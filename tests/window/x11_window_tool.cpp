// What the window smoke test does to a window from outside, as a window manager or a user would:
//   x11_window_tool close <window id>              asks the window to close (WM_DELETE_WINDOW)
//   x11_window_tool resize <window id> <w> <h>     asks for a new size
// The window id is hexadecimal ("0x200003"), as xwininfo prints it. Exit status 0 when the
// request was sent.

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

struct DisplayCloser {
  void operator()(Display* display) const { XCloseDisplay(display); }
};

int usage() {
  std::fputs("usage: x11_window_tool close <id> | resize <id> <width> <height>\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string command = argv[1];
  const Window window = std::strtoul(argv[2], nullptr, 16);
  const std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(nullptr));
  if (!display) {
    std::fputs("x11_window_tool: cannot open the display\n", stderr);
    return 1;
  }

  if (command == "close" && argc == 3) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display.get(), "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display.get(), "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display.get(), window, False, NoEventMask, &event);
  } else if (command == "resize" && argc == 5) {
    XResizeWindow(display.get(), window, static_cast<unsigned>(std::atoi(argv[3])),
                  static_cast<unsigned>(std::atoi(argv[4])));
  } else {
    return usage();
  }
  XSync(display.get(), False);
  return 0;
}
