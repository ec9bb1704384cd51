/*
 * Prints the internal fault to standard error, then aborts the process.
 */
#include "shell/gtk/fatal.hpp"

#include <cstdio>
#include <cstdlib>

namespace vexa::shell::gtk {

void fatal(std::string_view what) {
  std::fprintf(stderr, "fatal: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

}  // namespace vexa::shell::gtk
