/*
 * Turns a distinguished name into an upper-case DNS domain by splitting it at commas, keeping the
 * values of its DC= pieces, joining them with dots and upper-casing the result with ICU's root
 * locale, so the outcome does not depend on the process locale.
 */
#include "core/ad/ldap/domain.hpp"

#include <cstdint>
#include <cstdlib>
#include <limits>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "core/model/text.hpp"

namespace vexa::core::ad::ldap {
namespace {

// The Unicode upper-case mapping of the root locale, never the process locale.
std::string unicode_upper(std::string_view text) {
  // ICU takes 32-bit lengths, so longer text ends the process instead of wrapping the length in
  // the cast.
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) std::abort();
  icu::UnicodeString unicode =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  unicode.toUpper(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

}  // namespace

std::optional<std::string> strip_dc_prefix(std::string_view component) {
  const std::string_view trimmed = model::trim_unicode_whitespace(component);
  if (trimmed.starts_with("DC=") || trimmed.starts_with("dc=")) return std::string(trimmed.substr(3));
  return std::nullopt;
}

std::string domain_from_dn(std::string_view dn) {
  std::string joined;
  bool any = false;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = dn.find(',', start);
    // The last piece has no comma after it and takes the rest of the DN: "dc=a,dc=b" gives "dc=a"
    // (start 0, comma 4), then "dc=b" (start 5).
    const std::string_view piece = dn.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (auto label = strip_dc_prefix(piece)) {
      // The dot goes only between kept labels, so "OU=x,DC=a" gives "a", not ".a".
      if (any) joined.push_back('.');
      joined += *label;
      any = true;
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return any ? unicode_upper(joined) : std::string();
}

}  // namespace vexa::core::ad::ldap
