// vexa-orrin-driver: the back end behind the same host interface as the window, driven by JSON
// lines on standard input. Used by the back-end and browser tests.

#include <cstdio>
#include <iostream>

#include "app/hooks.hpp"
#include "shell/headless/driver_host.hpp"

int main() {
  std::ios::sync_with_stdio(false);
  vexa::shell::headless::DriverHost host(vexa::app::app_hooks(), stdout);
  return host.run(std::cin);
}
