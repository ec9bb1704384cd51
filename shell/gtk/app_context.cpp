/*
 * Builds the window's AppContext in two steps. First, on a thread of its own started by
 * run_on_own_thread with a kContextStackSize stack, it points the context at the embedded asset
 * table and decodes the window icon into packed RGBA. Then it locates the web process module in
 * the given program folder, or in own_program_folder() when none is given. A failure to start that
 * thread, find the folder or find the module comes back as an error text, while an icon that does
 * not decode ends the process through fatal.
 */
#include "shell/gtk/app_context.hpp"

#include <cstring>
#include <utility>

#include <fmt/format.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include "shell/gtk/app_identity.hpp"
#include "shell/gtk/context_thread.hpp"
#include "shell/gtk/embedded_files.hpp"
#include "shell/gtk/fatal.hpp"
#include "shell/gtk/handle.hpp"
#include "shell/gtk/web_process_module.hpp"

namespace vexa::shell::gtk {
namespace {

[[noreturn]] void icon_fault(GError* error) {
  // GErrorOwner takes the error so it is released. The error is null when the pixbuf checks fail,
  // hence the fallback text.
  GErrorOwner owned(error);
  fatal(fmt::format("the embedded window icon does not decode: {}", error ? error->message : "not 32x32 RGBA"));
}

void decode_icon(std::array<std::uint8_t, kIconSize * kIconSize * 4>& out) {
  const std::span<const std::uint8_t> png = window_icon_png();
  GError* error = nullptr;
  GObjectRef<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", &error));
  if (!loader) icon_fault(error);
  if (!gdk_pixbuf_loader_write(loader.get(), png.data(), png.size(), &error)) {
    // Closes the loader before the fault, passing no error slot so that the write error stays the
    // one reported.
    gdk_pixbuf_loader_close(loader.get(), nullptr);
    icon_fault(error);
  }
  if (!gdk_pixbuf_loader_close(loader.get(), &error)) icon_fault(error);

  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());  // owned by the loader
  if (pixbuf == nullptr || gdk_pixbuf_get_width(pixbuf) != kIconSize || gdk_pixbuf_get_height(pixbuf) != kIconSize ||
      gdk_pixbuf_get_n_channels(pixbuf) != 4 || !gdk_pixbuf_get_has_alpha(pixbuf) ||
      gdk_pixbuf_get_bits_per_sample(pixbuf) != 8) {
    icon_fault(nullptr);
  }
  // Rows may be padded past kIconSize * 4 bytes, so each row is copied on its own into the packed
  // output.
  const std::size_t stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(pixbuf));
  const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
  constexpr std::size_t kRow = kIconSize * 4;
  for (std::size_t y = 0; y < kIconSize; ++y) std::memcpy(out.data() + y * kRow, pixels + y * stride, kRow);
}

std::string start_failure(const std::string& reason) {
  return fmt::format("error while running {}: {}", kProductName, reason);
}

}  // namespace

std::expected<AppContext, std::string> make_window_context(const std::optional<std::filesystem::path>& program_folder) {
  AppContext context;
  const auto built_in = [&context] {
    context.assets = &assets::embedded_assets();
    decode_icon(context.icon_rgba);
  };
  if (auto built = run_on_own_thread(kContextStackSize, built_in); !built) {
    return std::unexpected(fmt::format("unable to create thread with 8MiB stack: {}", built.error()));
  }

  // Every answer reaches the page through the extension: without it the window could do nothing.
  const auto folder =
      program_folder ? std::expected<std::filesystem::path, std::string>(*program_folder) : own_program_folder();
  if (!folder) return std::unexpected(start_failure(folder.error()));
  auto module = find_web_process_module(*folder);
  if (!module) return std::unexpected(start_failure(module.error()));
  context.web_process_module = std::move(*module);
  return context;
}

}  // namespace vexa::shell::gtk
