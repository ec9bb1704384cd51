#pragma once
// Reading lines of input that may hold a password (the test driver's requests) into buffers of
// the program's own that leave no copy behind: neither the stream library's buffer, which keeps
// the bytes of a line until a later read overwrites them, nor a buffer left by a reallocation.

#include <cstddef>
#include <memory>
#include <string>

namespace vexa::core::model {

// The longest line that is read; a longer one is skipped.
inline constexpr std::size_t kMaxLineBytes = std::size_t{64} << 20;

// Reads lines from a file descriptor. Every byte that passes through its buffer is overwritten
// with zeros as soon as it has been handed over. One thread at a time.
class WipedLineReader {
 public:
  enum class Read { Line, TooLong, End };

  // Reads `fd` (which stays open) in lines of at most `max_line` bytes.
  explicit WipedLineReader(int fd, std::size_t max_line = kMaxLineBytes);
  ~WipedLineReader();
  WipedLineReader(const WipedLineReader&) = delete;
  WipedLineReader& operator=(const WipedLineReader&) = delete;

  // The next line into `line` (its former content wiped first, the line feed left out); a last
  // line without a line feed counts. The buffer of `line` grows by moving to one of twice the size
  // and wiping the old one. TooLong: the line had more than `max_line` bytes; it was read up to its
  // line feed and dropped, and `line` is empty. End: the input has ended (or cannot be read). The
  // caller wipes `line` (wipe_string) when done with it.
  Read next(std::string& line);

 private:
  bool fill();

  int fd_;
  std::size_t max_line_;
  std::unique_ptr<char[]> buffer_;
  std::size_t begin_ = 0;  // the bytes not yet handed over: [begin_, end_)
  std::size_t end_ = 0;
};

}  // namespace vexa::core::model
