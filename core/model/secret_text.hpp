#pragma once
// SecretText: a text that is overwritten with zero bytes before its memory is released, for
// passwords. Move-only, so that no stray copy exists; every buffer it ever owned is wiped,
// including the one a reallocation leaves behind. It is never written to JSON, a log or an
// error text.

#include <cstddef>
#include <string>
#include <string_view>

namespace vexa::core::model {

// Overwrites `size` bytes at `data` with zeros in a way the compiler may not drop.
void wipe_bytes(void* data, std::size_t size);
// Overwrites the whole buffer of `text` (its capacity, not only its size) and empties it.
void wipe_string(std::string& text);

// How much of a thread's stack wipe_stack_below clears: far more than any call of the back end
// goes deep.
inline constexpr std::size_t kStackWipeBytes = 256 * 1024;

// Overwrites `bytes` of the calling thread's stack below the caller's frame with zeros. The frames
// of calls that have returned stay in that memory, and with them what they saved there: the
// dynamic loader's trampoline saves every vector register at the first call of a library
// function, and those registers may just have held a piece of a request line. Called when a
// request that may have held a password has been dealt with, on each thread that dealt with it.
void wipe_stack_below(std::size_t bytes = kStackWipeBytes);

class SecretText {
 public:
  SecretText() = default;
  // Takes the text's buffer; the caller's string is left empty.
  explicit SecretText(std::string&& text) : text_(std::move(text)) { wipe_string(text); }
  SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) { wipe_string(other.text_); }
  SecretText& operator=(SecretText&& other) noexcept {
    if (this != &other) {
      wipe_string(text_);
      text_ = std::move(other.text_);
      wipe_string(other.text_);
    }
    return *this;
  }
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText() { wipe_string(text_); }

  std::string_view view() const { return text_; }
  bool empty() const { return text_.empty(); }
  std::size_t size() const { return text_.size(); }
  // Writable access for libraries that take a mutable buffer (an LDAP berval).
  char* data() { return text_.data(); }

 private:
  std::string text_;
};

}  // namespace vexa::core::model
