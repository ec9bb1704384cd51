#pragma once
// Everything the window is made from: fixed when the program is built (its settings, its icon as
// raw pixels and the embedded front end), and the program's extension of WebKit's page process,
// found beside the program. Made once at start, read-only afterwards.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shell/assets/asset_table.hpp"
#include "shell/gtk/app_identity.hpp"
#include "shell/gtk/own_origin.hpp"

namespace vexa::shell::gtk {

struct WindowSettings {
  std::string_view label = "main";
  std::string_view title = kProductName;
  int width = 1440;
  int height = 900;
  int min_width = 1100;
  int min_height = 700;
  std::string_view start_uri = kStartUri;
};

inline constexpr int kIconSize = 32;

struct AppContext {
  WindowSettings window;
  // The 32 by 32 window icon, RGBA, rows top to bottom, not premultiplied.
  std::array<std::uint8_t, kIconSize * kIconSize * 4> icon_rgba{};
  const assets::AssetTable* assets = nullptr;
  // The program's extension of WebKit's page process (web_process_module.hpp), found by
  // make_window_context: the one thing here that is not built into the program.
  std::filesystem::path web_process_module;
  // Whether WebKit's WebDriver service may drive the window (automation.hpp): only when a test
  // started the program so.
  bool automation = false;
};

// The window's context as the program's start makes it. Every other maker of the window (the pages
// benchmark, the window's tests) makes it here too, so that none makes it otherwise. The built-in
// part is made on a thread of its own with a stack of kContextStackSize (context_thread.hpp); the
// extension is found beside the program in `program_folder` (web_process_module.hpp), by default
// the folder of the running program's own file. The benchmark and the tests are not the program:
// they pass the folder that the program was built in, where the build lays out the extension
// beside it. An icon that does not decode to 32 by 32 RGBA pixels is a fault of the build and ends
// the process. Any thread.
//
// On failure, the line that the program's start prints before it ends, e.g. "error while running
// Vexa Orrin: the page process extension is missing: <file>".
std::expected<AppContext, std::string> make_window_context(
    const std::optional<std::filesystem::path>& program_folder = std::nullopt);

}  // namespace vexa::shell::gtk
