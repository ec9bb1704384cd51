#pragma once
// Watching one heap block until it is freed, to check that it was zeroed first. Works with
// AddressSanitizer's free hooks (a VEXA_SANITIZE build); elsewhere `available()` is false.

#include <cstddef>

namespace vexa::test {

class FreedMemoryWatch {
 public:
  static bool available();

  // Watches the block that starts at `block` (`size` bytes are checked when it is freed).
  FreedMemoryWatch(const void* block, std::size_t size);
  ~FreedMemoryWatch();
  FreedMemoryWatch(const FreedMemoryWatch&) = delete;
  FreedMemoryWatch& operator=(const FreedMemoryWatch&) = delete;

  bool freed() const;
  // Whether every checked byte was zero when the block was freed.
  bool zeroed_when_freed() const;
};

}  // namespace vexa::test
