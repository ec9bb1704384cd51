#pragma once
// The twelve attributes of user objects that the program normalises, and the rules every
// normalisation group passes before it is stored.
//
// The table is fixed and its order is the program's order of attributes everywhere (lists, the
// attributes requested from a directory). Everything here is a pure function and may be called from
// any thread.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/model/core_error.hpp"
#include "core/model/records.hpp"

namespace vexa::core::workflow {

struct AttributeInfo {
  std::string ldap_name;     // the spelling of the table, which is the spelling that is stored
  std::string display_name;  // English label of the user interface
  bool multi_valued = false;

  bool operator==(const AttributeInfo&) const = default;
};

// {"ldapName", "displayName", "valueType": "string", "multiValued"}; only ever written.
nlohmann::ordered_json to_json(const AttributeInfo& attribute);

// A fresh copy of the twelve rows in table order.
std::vector<AttributeInfo> supported_attributes();

// The row whose name equals `name` when the ASCII letters A-Z of both are folded to lower case
// (no other character is folded, so the lengths must match too); none when there is no such row.
std::optional<AttributeInfo> find_attribute(std::string_view name);

// Checks a draft against the plan's stored groups and returns it normalised: the attribute in the
// table's spelling, repeated source values dropped (first occurrence kept), the target unchanged.
// `plan_groups` is the plan's full group list as storage returns it; `edited_group_id` names the
// group being updated (absent when a group is created), which is not compared with itself. Every
// failure is Validation with the text of the first check that fails.
Result<model::GroupDraft> validate_group(const model::GroupDraft& draft, std::span<const model::NormGroup> plan_groups,
                                         std::optional<std::string_view> edited_group_id);

}  // namespace vexa::core::workflow
