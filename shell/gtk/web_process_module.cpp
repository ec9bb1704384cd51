#include "shell/gtk/web_process_module.hpp"

#include <system_error>

#include <fmt/format.h>

namespace vexa::shell::gtk {

std::expected<std::filesystem::path, std::string> find_web_process_module() {
  namespace fs = std::filesystem;
  std::error_code ec;
  // The file itself, with every link on its way resolved: a link to the program elsewhere still
  // finds the folder that the program came with.
  const fs::path program = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(fmt::format("the program's own file cannot be found: {}", ec.message()));
  const fs::path module = program.parent_path() / VEXA_WEB_PROCESS_MODULE_BESIDE_PROGRAM;
  if (!fs::is_regular_file(module, ec)) {
    return std::unexpected(fmt::format("the page process extension is missing: {}", module.string()));
  }
  return module;
}

}  // namespace vexa::shell::gtk
