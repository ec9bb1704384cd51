#pragma once
// Everything the window is made from, fixed when the program is built: its settings, its icon as
// raw pixels and the embedded front end. Built once at start (on a thread of its own), read-only
// afterwards.

#include <array>
#include <cstdint>
#include <filesystem>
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
  // The program's extension of WebKit's page process (web_process_module.hpp), found when the
  // program starts: the one thing here that is not built into the program.
  std::filesystem::path web_process_module;
  // Whether WebKit's WebDriver service may drive the window (automation.hpp): only when a test
  // started the program so.
  bool automation = false;
};

// Decodes the embedded icon. Any thread. The icon is the program's own build output: one that
// does not decode to 32 by 32 RGBA pixels is a fault of the build and ends the process.
AppContext make_app_context();

}  // namespace vexa::shell::gtk
