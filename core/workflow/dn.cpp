#include "core/workflow/dn.hpp"

#include "core/model/text.hpp"

namespace vexa::core::workflow {

std::string dn_parent(std::string_view dn) {
  std::size_t at = 0;
  while (at < dn.size() && dn[at] != ',') {
    // An escape covers the backslash and the byte after it. At the last byte there is nothing
    // to escape, and the loop ends without a comma.
    at += dn[at] == '\\' ? std::size_t{2} : std::size_t{1};
  }
  if (at >= dn.size()) return {};

  const std::string_view rest = dn.substr(at + 1);
  // The trimmed view lies inside `rest`; its start is where the leading white space ends. When
  // nothing but white space remains the parent is empty, wherever the empty view points.
  const std::string_view trimmed = model::trim_unicode_whitespace(rest);
  if (trimmed.empty()) return {};
  return std::string(rest.substr(static_cast<std::size_t>(trimmed.data() - rest.data())));
}

}  // namespace vexa::core::workflow
