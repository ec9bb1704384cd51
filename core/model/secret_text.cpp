#include "core/model/secret_text.hpp"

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

}  // namespace vexa::core::model
