/*
 * Finds the page process extension from the program's own file: own_program_folder reads the
 * /proc/self/exe link for the program's folder, and find_web_process_module appends the build's
 * relative path to it and checks that a regular file is there. Both report failures as text.
 */
#include "shell/gtk/web_process_module.hpp"

#include <system_error>

#include <fmt/format.h>

namespace vexa::shell::gtk {

std::expected<std::filesystem::path, std::string> own_program_folder() {
  std::error_code ec;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(fmt::format("the program's own file cannot be found: {}", ec.message()));
  return program.parent_path();
}

std::expected<std::filesystem::path, std::string> find_web_process_module(const std::filesystem::path& program_folder) {
  std::error_code ec;
  const std::filesystem::path module = program_folder / VEXA_WEB_PROCESS_MODULE_BESIDE_PROGRAM;
  // An error while checking, such as a folder that cannot be read, also counts as missing.
  if (!std::filesystem::is_regular_file(module, ec)) {
    return std::unexpected(fmt::format("the page process extension is missing: {}", module.string()));
  }
  return module;
}

}  // namespace vexa::shell::gtk
