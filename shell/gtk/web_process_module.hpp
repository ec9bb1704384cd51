#pragma once
// Where the program's extension of WebKit's page process (web_process/) is: beside the program's
// own file, where the build puts it, so that the program and its folder can be moved or copied
// together.

#include <expected>
#include <filesystem>
#include <string>

namespace vexa::shell::gtk {

// The extension's file, found from the program's own file (/proc/self/exe); when it is not there,
// the reason, naming the file that was looked for.
std::expected<std::filesystem::path, std::string> find_web_process_module();

}  // namespace vexa::shell::gtk
