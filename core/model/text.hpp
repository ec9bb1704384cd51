#pragma once
// Unicode-aware helpers for user-entered texts. They classify code points with ICU's character
// properties and never consult the process locale.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vexa::core::model {

// `text` without leading and trailing code points of the Unicode White_Space property (tab,
// line feed, vertical tab, form feed, carriage return, space, next line, no-break space, the
// other space separators, line and paragraph separators). Bytes that are not valid UTF-8 are
// kept as they are.
std::string_view trim_unicode_whitespace(std::string_view text);

// Whether any code point of `text` has the White_Space property (ill-formed bytes have none).
bool contains_unicode_whitespace(std::string_view text);

// The code point that starts at byte `at` of `text` (at < text.size()), moving `at` past it. An
// ill-formed sequence gives a negative value and still moves `at` by at least one byte, so every
// walk over a text ends.
std::int32_t next_code_point(std::string_view text, std::size_t& at);

// Whether `text` is well-formed UTF-8 (no surrogates, no overlong forms, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

}  // namespace vexa::core::model
