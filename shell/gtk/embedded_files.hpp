#pragma once
// Files of the source tree that the build copies into the program (see CMakeLists.txt here).

#include <cstdint>
#include <span>

namespace vexa::shell::gtk {

// shell/page/host.js, the page side of the shell, UTF-8.
std::span<const std::uint8_t> page_host_script();

// icons/32x32.png, the window icon.
std::span<const std::uint8_t> window_icon_png();

}  // namespace vexa::shell::gtk
