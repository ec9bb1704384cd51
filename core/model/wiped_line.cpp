#include "core/model/wiped_line.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "core/model/secret_text.hpp"

namespace vexa::core::model {
namespace {

constexpr std::size_t kBufferBytes = 64 * 1024;

// Appends `piece`; when the buffer must grow, the line moves to a new one of twice the size and
// the old one is wiped before it is released.
void append_wiped(std::string& line, std::string_view piece) {
  if (line.size() + piece.size() > line.capacity()) {
    std::string bigger;
    bigger.reserve(std::max({2 * line.capacity(), line.size() + piece.size(), std::size_t{256}}));
    bigger.append(line);
    wipe_string(line);
    line.swap(bigger);  // `bigger` now holds the old, wiped buffer and releases it
  }
  line.append(piece);
}

}  // namespace

WipedLineReader::WipedLineReader(int fd, std::size_t max_line)
    : fd_(fd), max_line_(max_line), buffer_(std::make_unique<char[]>(kBufferBytes)) {}

WipedLineReader::~WipedLineReader() { wipe_bytes(buffer_.get(), kBufferBytes); }

// Called once every byte read so far was handed over, and so wiped by next().
bool WipedLineReader::fill() {
  begin_ = end_ = 0;
  for (;;) {
    const ssize_t n = ::read(fd_, buffer_.get(), kBufferBytes);
    if (n > 0) {
      end_ = static_cast<std::size_t>(n);
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

WipedLineReader::Read WipedLineReader::next(std::string& line) {
  wipe_string(line);
  bool any = false;
  bool too_long = false;
  for (;;) {
    if (begin_ == end_ && !fill()) {
      if (too_long) return Read::TooLong;
      return any ? Read::Line : Read::End;
    }
    any = true;
    char* const start = buffer_.get() + begin_;
    const std::size_t available = end_ - begin_;
    char* const feed = static_cast<char*>(std::memchr(start, '\n', available));
    const std::size_t piece = feed != nullptr ? static_cast<std::size_t>(feed - start) : available;
    if (!too_long && line.size() + piece > max_line_) {
      too_long = true;
      wipe_string(line);
    }
    if (!too_long) append_wiped(line, std::string_view(start, piece));
    const std::size_t used = feed != nullptr ? piece + 1 : piece;
    wipe_bytes(start, used);
    begin_ += used;
    if (feed != nullptr) return too_long ? Read::TooLong : Read::Line;
  }
}

}  // namespace vexa::core::model
