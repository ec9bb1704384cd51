#pragma once
// Where the program's extension of WebKit's page process (web_process/) is: in the folder
// web-process beside the program's file, where the build puts it, so that the program and its
// folder can be moved or copied together.

#include <expected>
#include <filesystem>
#include <string>

namespace vexa::shell::gtk {

// The folder of the running program's own file (/proc/self/exe, with every link on its way
// resolved: a link to the program elsewhere still finds the folder that the program came with).
std::expected<std::filesystem::path, std::string> own_program_folder();

// The extension's file beside the program that sits in `program_folder`; when it is not there,
// the reason, naming the file that was looked for.
std::expected<std::filesystem::path, std::string> find_web_process_module(const std::filesystem::path& program_folder);

}  // namespace vexa::shell::gtk
