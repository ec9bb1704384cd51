#include "core/model/secret_text.hpp"

#include <alloca.h>

#include <cstring>

namespace vexa::core::model {

void wipe_bytes(void* data, std::size_t size) {
  if (data == nullptr || size == 0) return;
  explicit_bzero(data, size);
}

void wipe_string(std::string& text) {
  // The capacity covers the short-string buffer too; the terminating byte is the string's own.
  wipe_bytes(text.data(), text.capacity());
  text.clear();
}

// Not instrumented: the sanitizer would move the area off the thread's stack, or check it.
__attribute__((noinline, no_sanitize_address)) void wipe_stack_below(std::size_t bytes) {
  explicit_bzero(alloca(bytes), bytes);
}

}  // namespace vexa::core::model
