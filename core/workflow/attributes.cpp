/*
 * Keeps the supported attributes as a constant table of views and copies a row into an owned
 * AttributeInfo only when one is asked for. find_attribute scans the table, and validate_group
 * uses it as its first check. validate_group then checks the draft step by step (attribute, target
 * value, source values, clashes with other groups) and returns at the first failure. Error texts
 * that repeat the attribute name pass it through displayable first.
 */
#include "core/workflow/attributes.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <unordered_set>

#include <fmt/format.h>

#include "core/model/case_folding.hpp"
#include <unicode/uchar.h>

#include "core/model/text.hpp"

namespace vexa::core::workflow {
namespace {

// Views of string literals, so that the table can be constexpr; to_info copies them into owned
// strings.
struct Row {
  std::string_view ldap_name;
  std::string_view display_name;
  bool multi_valued;
};

constexpr std::array<Row, 12> kAttributes{{
    {"department", "Department", false},
    {"title", "Job Title", false},
    {"company", "Company", false},
    {"division", "Division", false},
    {"physicalDeliveryOfficeName", "Office", false},
    {"streetAddress", "Street", false},
    {"l", "City", false},
    {"st", "State / Province", false},
    {"postalCode", "Postal Code", false},
    {"description", "Description", false},
    {"employeeType", "Employee Type", false},
    {"departmentNumber", "Department Number", true},
}};

AttributeInfo to_info(const Row& row) {
  return AttributeInfo{std::string(row.ldap_name), std::string(row.display_name), row.multi_valued};
}

// Cc: U+0000 to U+001F and U+007F to U+009F.
bool is_control(UChar32 c) { return c >= 0 && u_charType(c) == U_CONTROL_CHAR; }

// next_code_point advances `at` itself, so the loop has no increment; it stops at the first code
// point the predicate accepts.
template <class Predicate>
bool any_code_point(std::string_view text, Predicate predicate) {
  for (std::size_t at = 0; at < text.size();) {
    if (predicate(model::next_code_point(text, at))) return true;
  }
  return false;
}

// The text as it can be shown: ill-formed sequences become U+FFFD. An error text is sent to the
// window as JSON, which cannot carry ill-formed UTF-8.
std::string displayable(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    // Kept so that a well-formed sequence is copied byte for byte, at - start bytes long.
    const std::size_t start = at;
    if (model::next_code_point(text, at) < 0) {
      shown += "\xEF\xBF\xBD";
    } else {
      shown.append(text.substr(start, at - start));
    }
  }
  return shown;
}

Result<model::GroupDraft> invalid(std::string text) { return std::unexpected(CoreError::validation(std::move(text))); }

}  // namespace

nlohmann::ordered_json to_json(const AttributeInfo& attribute) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["ldapName"] = attribute.ldap_name;
  out["displayName"] = attribute.display_name;
  // Every row of the table holds text, so the type is fixed.
  out["valueType"] = "string";
  out["multiValued"] = attribute.multi_valued;
  return out;
}

std::vector<AttributeInfo> supported_attributes() {
  std::vector<AttributeInfo> rows;
  rows.reserve(kAttributes.size());
  for (const Row& row : kAttributes) rows.push_back(to_info(row));
  return rows;
}

std::optional<AttributeInfo> find_attribute(std::string_view name) {
  for (const Row& row : kAttributes) {
    // A linear scan of twelve rows; the first row that matches is returned.
    if (model::equal_ignoring_ascii_case(row.ldap_name, name)) return to_info(row);
  }
  return std::nullopt;
}

Result<model::GroupDraft> validate_group(const model::GroupDraft& draft, std::span<const model::NormGroup> plan_groups,
                                         std::optional<std::string_view> edited_group_id) {
  const auto attribute = find_attribute(draft.attribute);
  if (!attribute) return invalid(fmt::format("'{}' is not a supported attribute", displayable(draft.attribute)));

  const std::string_view target = draft.target_value;
  // Comparing sizes tells whether trimming removed anything: " Sales" trims to "Sales", 5 bytes
  // against 6, so it fails with the whitespace error.
  const std::string_view trimmed = model::trim_unicode_whitespace(target);
  if (trimmed.empty()) return invalid("The target value must not be empty");
  if (trimmed.size() != target.size()) return invalid("The target value must not start or end with whitespace");
  // An ill-formed sequence gives a negative code point, which is_control rejects, so such text
  // fails the UTF-8 check below, not this one.
  if (any_code_point(target, is_control)) return invalid("The target value must not contain control characters");
  // JSON cannot carry ill-formed UTF-8, so such a value could never be stored or shown.
  if (!model::is_valid_utf8(target)) return invalid("The target value must be valid UTF-8");

  std::vector<std::string> values;
  values.reserve(draft.source_values.size());
  {
    // Views into draft.source_values, which outlives the set; {"a", "b", "a"} keeps {"a", "b"}.
    std::unordered_set<std::string_view> kept;
    for (const std::string& value : draft.source_values) {
      if (kept.insert(value).second) values.push_back(value);
    }
  }
  // Removing repeats never empties a non-empty list, so this fails only when the draft has no
  // source values.
  if (values.empty()) return invalid("A group needs at least one value");
  // Checked after repeats are dropped, so {"", ""} becomes {""} and fails here.
  if (std::ranges::any_of(values, [](const std::string& v) { return v.empty(); })) {
    return invalid("Empty values cannot be grouped");
  }
  if (!std::ranges::all_of(values, [](const std::string& v) { return model::is_valid_utf8(v); })) {
    return invalid("Source values must be valid UTF-8");
  }

  for (const model::NormGroup& group : plan_groups) {
    // Skipping the edited group lets an update keep its own values.
    if (edited_group_id && group.id == *edited_group_id) continue;
    // Exact comparison with the table's spelling; a stored group that spells the name differently
    // is not checked.
    if (group.attribute != attribute->ldap_name) continue;
    const std::unordered_set<std::string_view> taken(group.source_values.begin(), group.source_values.end());
    for (const std::string& value : values) {
      if (taken.contains(value)) {
        return invalid(fmt::format("'{}' already belongs to the group '{}'", value, group.target_value));
      }
    }
  }

  // The attribute takes the table's spelling, even when the draft used different case.
  return model::GroupDraft{attribute->ldap_name, std::move(values), draft.target_value};
}

}  // namespace vexa::core::workflow
