#include "core/model/case_folding.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "core/model/text.hpp"

namespace vexa::core::model {
namespace {

// Appends the lower-case form of a well-formed run. The whole run is mapped at once because some
// mappings depend on the letters around them (the final sigma).
void append_lower(std::string_view run, std::string& out) {
  if (run.empty()) return;
  // ICU counts in 32-bit lengths; no directory value comes near that size.
  if (run.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) std::abort();
  icu::UnicodeString text =
      icu::UnicodeString::fromUTF8(icu::StringPiece(run.data(), static_cast<std::int32_t>(run.size())));
  text.toLower(icu::Locale::getRoot());
  text.toUTF8String(out);
}

}  // namespace

namespace {

char fold_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string fold_ascii(std::string_view text) {
  std::string folded(text);
  for (char& c : folded) c = fold_ascii_letter(c);
  return folded;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return fold_ascii_letter(x) == fold_ascii_letter(y);
         });
}

std::string unicode_lower(std::string_view text) {
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return fold_ascii(text);
  }
  std::string out;
  out.reserve(text.size());
  std::size_t run_start = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t start = at;
    if (next_code_point(text, at) < 0) {
      append_lower(text.substr(run_start, start - run_start), out);
      out.append(text.substr(start, at - start));
      run_start = at;
    }
  }
  append_lower(text.substr(run_start), out);
  return out;
}

}  // namespace vexa::core::model
