// vexa-orrin-driver: the back end behind the same host interface as the window, driven by JSON
// lines on standard input. Used by the back-end and browser tests.
//
//   vexa-orrin-driver [--extra-ca FILE] [--directory-request-limit MS]
//     --extra-ca FILE  trust this CA (PEM) for directory connections besides the system store, for
//                      test servers with a CA of their own; the program has no such option.
//     --directory-request-limit MS
//                      wait at most MS milliseconds (1 to 60000) for each directory request and
//                      each page of a read, for tests of a server that stops answering; the
//                      program has no such option.

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string_view>

#include "app/hooks.hpp"
#include "shell/headless/driver_host.hpp"

namespace {

// A whole number of milliseconds from 1 to 60000, written in decimal digits alone.
std::optional<std::chrono::milliseconds> milliseconds_of(std::string_view text) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || text.front() == '-' || error != std::errc() || end != text.data() + text.size() || value < 1 ||
      value > 60'000) {
    return std::nullopt;
  }
  return std::chrono::milliseconds(value);
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::filesystem::path> extra_ca;
  std::optional<std::chrono::milliseconds> request_limit;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--extra-ca" && i + 1 < argc && !extra_ca) {
      extra_ca = std::filesystem::path(argv[++i]);
    } else if (arg == "--directory-request-limit" && i + 1 < argc && !request_limit &&
               (request_limit = milliseconds_of(argv[i + 1]))) {
      ++i;
    } else {
      std::fprintf(stderr, "usage: %s [--extra-ca FILE] [--directory-request-limit MS]\n", argv[0]);
      return 2;
    }
  }
  // Standard input is read with read(2) into the host's own buffer, which is wiped: the stream
  // library's buffer would keep each request line, passwords and all, until a later line
  // overwrote it.
  vexa::shell::headless::DriverHost host(vexa::app::app_hooks(), stdout, std::move(extra_ca), request_limit);
  return host.run(STDIN_FILENO);
}
