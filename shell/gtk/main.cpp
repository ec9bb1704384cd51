// vexa-orrin: the program, one window on the embedded front end with the back end behind it.

#include "app/hooks.hpp"
#include "shell/gtk/run.hpp"

#include <cstddef>
#include <span>

int main(int argc, char** argv) {
  return vexa::shell::gtk::run(vexa::app::app_hooks(), std::span<char* const>(argv, static_cast<std::size_t>(argc)).subspan(argc > 0 ? 1 : 0));
}
