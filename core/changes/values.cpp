/*
 * Formats directory values for messages and compares two values ignoring case by their Unicode
 * lower-case forms.
 */
#include "core/changes/values.hpp"

#include "core/model/case_folding.hpp"

namespace vexa::core::changes {

std::string format_value_list(std::span<const std::string> values) {
  if (values.empty()) return "(empty)";
  std::string out;
  for (const std::string& value : values) {
    if (!out.empty()) out += ", ";
    out += '\'';
    out += value;
    out += '\'';
  }
  return out;
}

bool values_equal_ignore_case(std::string_view a, std::string_view b) {
  // Byte-equal texts return true without folding; only differing texts pay for two lowerings.
  return a == b || model::unicode_lower(a) == model::unicode_lower(b);
}

}  // namespace vexa::core::changes
