#include "core/model/text.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

namespace vexa::core::model {
namespace {

// ICU's UTF-8 macros are written with C casts.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
#pragma GCC diagnostic ignored "-Wsign-conversion"
#pragma GCC diagnostic ignored "-Wconversion"

// The length in bytes of the run of white space at the start of `text`.
std::size_t leading_whitespace(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) return static_cast<std::size_t>(start);
  }
  return text.size();
}

// The length in bytes of `text` without the run of white space at its end.
std::size_t without_trailing_whitespace(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  std::int32_t i = static_cast<std::int32_t>(text.size());
  while (i > 0) {
    const std::int32_t end = i;
    UChar32 c = 0;
    U8_PREV(s, 0, i, c);
    if (c < 0 || !u_isUWhiteSpace(c)) return static_cast<std::size_t>(end);
  }
  return 0;
}

// Calls `visit(c)` for each code point (negative for an ill-formed byte sequence) until it
// returns true; returns whether it did.
template <class Visit>
bool any_code_point(std::string_view text, Visit visit) {
  for (std::size_t at = 0; at < text.size();) {
    if (visit(next_code_point(text, at))) return true;
  }
  return false;
}

}  // namespace

std::int32_t next_code_point(std::string_view text, std::size_t& at) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data()) + at;
  const auto length = static_cast<std::int32_t>(std::min<std::size_t>(text.size() - at, 4));
  std::int32_t read = 0;
  UChar32 c = 0;
  U8_NEXT(bytes, read, length, c);
  at += static_cast<std::size_t>(read);
  return c;
}

#pragma GCC diagnostic pop

bool contains_unicode_whitespace(std::string_view text) {
  return any_code_point(text, [](UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); });
}

bool is_valid_utf8(std::string_view text) {
  return !any_code_point(text, [](UChar32 c) { return c < 0; });
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  text.remove_prefix(leading_whitespace(text));
  return text.substr(0, without_trailing_whitespace(text));
}

}  // namespace vexa::core::model
