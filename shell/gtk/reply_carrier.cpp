#include "shell/gtk/reply_carrier.hpp"

#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "core/model/text.hpp"
#include "shell/gtk/handle.hpp"
#include "shell/gtk/reply_carriage.hpp"

namespace vexa::shell::gtk {
namespace {

std::string system_error(std::string_view what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

// Writes into a file through a buffer of its own, which stays in memory from one piece to the
// next. Remembers the first failure; later writes do nothing.
class BufferedFile {
 public:
  explicit BufferedFile(int fd) : fd_(fd) {}

  void put(std::string_view bytes) {
    // A piece as long as the buffer goes to the file as it stands: copying it first gains nothing.
    if (bytes.size() >= buffer_.size()) {
      flush();
      write_all(bytes);
      return;
    }
    while (!bytes.empty() && !failed_) {
      if (used_ == buffer_.size()) flush();
      const std::size_t n = std::min(bytes.size(), buffer_.size() - used_);
      std::memcpy(buffer_.data() + used_, bytes.data(), n);
      used_ += n;
      bytes.remove_prefix(n);
    }
  }

  // Writes what the buffer holds; false when this or an earlier write failed.
  bool flush() {
    write_all(std::string_view(buffer_.data(), used_));
    used_ = 0;
    return !failed_;
  }

 private:
  void write_all(std::string_view bytes) {
    while (!bytes.empty() && !failed_) {
      const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
      if (written < 0) {
        if (errno != EINTR) failed_ = true;
        continue;
      }
      bytes.remove_prefix(static_cast<std::size_t>(written));
    }
  }

  int fd_;
  std::array<char, 1 << 16> buffer_{};
  std::size_t used_ = 0;
  bool failed_ = false;
};

// `json` with each code point beyond ASCII written as its \u escape (two for one beyond U+FFFF),
// lower-case hexadecimal digits as the back end's writer uses them. Outside its strings a JSON
// text holds ASCII only, so the escapes land inside strings and the value stays the same: only
// the text is plain ASCII, which the page decodes at the speed of a copy (its decoding of UTF-8
// beyond ASCII goes byte by byte, several times slower than everything else on the way). Bytes
// that are not UTF-8, which the writers never give, become U+FFFD, as json_text writes them.
void put_ascii_escaped(BufferedFile& out, std::string_view json) {
  constexpr char kHex[] = "0123456789abcdef";
  const auto escape = [&](std::uint32_t unit) {
    const std::array<char, 6> text{'\\', 'u', kHex[(unit >> 12) & 0xF], kHex[(unit >> 8) & 0xF],
                                   kHex[(unit >> 4) & 0xF], kHex[unit & 0xF]};
    out.put(std::string_view(text.data(), text.size()));
  };
  std::size_t at = 0;
  while (at < json.size()) {
    std::size_t ascii = at;
    // Eight bytes at a time while none of them has its high bit set, then byte by byte.
    constexpr std::uint64_t kHighBits = 0x8080808080808080U;
    for (std::uint64_t word = 0; ascii + sizeof word <= json.size(); ascii += sizeof word) {
      std::memcpy(&word, json.data() + ascii, sizeof word);
      if ((word & kHighBits) != 0) break;
    }
    while (ascii < json.size() && static_cast<unsigned char>(json[ascii]) < 0x80) ++ascii;
    out.put(json.substr(at, ascii - at));
    at = ascii;
    if (at == json.size()) break;
    const std::int32_t code_point = core::model::next_code_point(json, at);
    const auto unit = code_point < 0 ? std::uint32_t{0xFFFD} : static_cast<std::uint32_t>(code_point);
    if (unit <= 0xFFFF) {
      escape(unit);
    } else {
      escape(0xD800 + ((unit - 0x10000) >> 10));
      escape(0xDC00 + ((unit - 0x10000) & 0x3FF));
    }
  }
}

}  // namespace

std::expected<CarriedReply, std::string> CarriedReply::write(bool ok, std::string_view json) {
  UniqueFd file(::memfd_create("vexa-reply", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!file) return std::unexpected(system_error("no memory file for the answer"));
  BufferedFile out(file.get());
  out.put(ok ? R"({"ok":true,"value":)" : R"({"ok":false,"error":)");
  put_ascii_escaped(out, json);
  out.put("}");
  if (!out.flush()) return std::unexpected(system_error("the answer could not be written"));
  // Sealed, so that the page's process can map it without the size or the bytes changing under it.
  if (::fcntl(file.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    return std::unexpected(system_error("the answer could not be sealed"));
  }
  return CarriedReply(std::move(file));
}

void CarriedReply::send(WebKitWebView* view, const std::string& token, const std::string& document) && {
  const int fd = file_.release();
  // The list owns the descriptor from here on and closes it with the message.
  const GObjectRef<GUnixFDList> files(g_unix_fd_list_new_from_array(&fd, 1));
  const GObjectRef<WebKitUserMessage> message(WEBKIT_USER_MESSAGE(g_object_ref_sink(
      webkit_user_message_new_with_fd_list(kReplyMessage, g_variant_new("(ss)", token.c_str(), document.c_str()),
                                           files.get()))));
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
