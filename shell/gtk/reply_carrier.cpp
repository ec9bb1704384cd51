#include "shell/gtk/reply_carrier.hpp"

#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <sys/mman.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "shell/gtk/handle.hpp"
#include "shell/gtk/reply_carriage.hpp"

namespace vexa::shell::gtk {
namespace {

std::string system_error(std::string_view what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

// Writes all of `parts` to `fd`, however the kernel splits the writes.
bool write_all(int fd, std::array<std::string_view, 3> parts) {
  std::size_t first = 0;
  while (first < parts.size()) {
    std::array<iovec, 3> vectors{};
    int count = 0;
    for (std::size_t i = first; i < parts.size(); ++i) {
      vectors[static_cast<std::size_t>(count++)] = iovec{const_cast<char*>(parts[i].data()), parts[i].size()};
    }
    const ssize_t written = ::writev(fd, vectors.data(), count);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    auto left = static_cast<std::size_t>(written);
    while (first < parts.size() && left >= parts[first].size()) left -= parts[first++].size();
    if (first < parts.size()) parts[first].remove_prefix(left);
  }
  return true;
}

}  // namespace

std::expected<CarriedReply, std::string> CarriedReply::write(bool ok, std::string_view json) {
  UniqueFd file(::memfd_create("vexa-reply", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!file) return std::unexpected(system_error("no memory file for the answer"));
  const std::string_view head = ok ? R"({"ok":true,"value":)" : R"({"ok":false,"error":)";
  if (!write_all(file.get(), {head, json, "}"})) return std::unexpected(system_error("the answer could not be written"));
  // Sealed, so that the page's process can map it without the size or the bytes changing under it.
  if (::fcntl(file.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    return std::unexpected(system_error("the answer could not be sealed"));
  }
  return CarriedReply(std::move(file));
}

void CarriedReply::send(WebKitWebView* view, const std::string& token) && {
  const int fd = file_.release();
  // The list owns the descriptor from here on and closes it with the message.
  const GObjectRef<GUnixFDList> files(g_unix_fd_list_new_from_array(&fd, 1));
  const GObjectRef<WebKitUserMessage> message(WEBKIT_USER_MESSAGE(g_object_ref_sink(
      webkit_user_message_new_with_fd_list(kReplyMessage, g_variant_new_string(token.c_str()), files.get()))));
  webkit_web_view_send_message_to_page(view, message.get(), nullptr, nullptr, nullptr);
}

bool has_json_outline(std::string_view text) {
  if (text.empty()) return false;
  const char first = text.front();
  const char last = text.back();
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  switch (first) {
    case '{': return text.size() >= 2 && last == '}';
    case '[': return text.size() >= 2 && last == ']';
    case '"': return text.size() >= 2 && last == '"';
    case 't': return text == "true";
    case 'f': return text == "false";
    case 'n': return text == "null";
    default: return (first == '-' || digit(first)) && digit(last);
  }
}

}  // namespace vexa::shell::gtk
