// vexa-orrin-driver: the back end behind the same host interface as the window, driven by JSON
// lines on standard input. Used by the back-end and browser tests.
//
//   vexa-orrin-driver [--extra-ca FILE]
//     --extra-ca FILE  trust this CA (PEM) for directory connections besides the system store, for
//                      test servers with a CA of their own; the program has no such option.

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string_view>

#include "app/hooks.hpp"
#include "shell/headless/driver_host.hpp"

int main(int argc, char** argv) {
  std::optional<std::filesystem::path> extra_ca;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--extra-ca" && i + 1 < argc && !extra_ca) {
      extra_ca = std::filesystem::path(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: %s [--extra-ca FILE]\n", argv[0]);
      return 2;
    }
  }
  // Standard input is read with read(2) into the host's own buffer, which is wiped: the stream
  // library's buffer would keep each request line, passwords and all, until a later line
  // overwrote it.
  vexa::shell::headless::DriverHost host(vexa::app::app_hooks(), stdout, std::move(extra_ca));
  return host.run(STDIN_FILENO);
}
