#pragma once
// The statistics of one attribute over the users of a snapshot: which distinct values they hold,
// how many users hold each, which of the plan's groups cover them, and what each group touches.
//
// A pure computation over records the caller has loaded; it reads no storage and cannot fail.
// The records own copies of every text and group they hold and are only ever written as JSON.
// Everything here may be called from any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/model/records.hpp"
#include "core/workflow/attributes.hpp"

namespace vexa::core::workflow {

// One value with the number of users holding it (each user once).
struct ValueCount {
  std::string value;
  std::uint32_t user_count = 0;
  std::optional<std::string> group_id;  // the group that lists the value; none when no group does

  bool operator==(const ValueCount&) const = default;
};

// One group of the attribute and the users it reaches.
struct GroupOverview {
  model::NormGroup group;
  std::uint32_t user_count = 0;    // users holding at least one of the group's source values
  std::uint32_t change_count = 0;  // ... at least one of which differs from the target value
  std::vector<ValueCount> values;  // one entry per source value, 0 users when nobody holds it

  bool operator==(const GroupOverview&) const = default;
};

struct AttributeOverview {
  AttributeInfo attribute;
  std::uint32_t total_users = 0;
  std::uint32_t users_with_value = 0;  // users holding at least one non-empty value
  std::uint32_t unique_values = 0;
  std::uint32_t grouped_values = 0;    // entries of `values` that have a group
  std::uint32_t ungrouped_values = 0;  // unique_values - grouped_values
  std::vector<ValueCount> values;      // every distinct non-empty value held by some user
  std::vector<GroupOverview> groups;   // the groups of this attribute, in the order given

  bool operator==(const AttributeOverview&) const = default;
};

// Keys in field order; an absent groupId is null.
nlohmann::ordered_json to_json(const ValueCount& value);
nlohmann::ordered_json to_json(const GroupOverview& group);
nlohmann::ordered_json to_json(const AttributeOverview& overview);

// The statistics of `attribute` over `users`. Values and attribute names are compared exactly
// (byte for byte, nothing trimmed, case matters): a user's values are the list under the exact key
// `attribute.ldap_name`, and only groups whose `attribute` is exactly that name take part. When
// two such groups list the same value (only possible with unvalidated data), the value carries the
// id of the later one in `groups`, while each group still counts the users holding it.
//
// Both value lists are ordered by user count descending, then by value in ascending byte order.
// Linear in the number of user values (plus the sort of the distinct values): no pass per group.
AttributeOverview compute_attribute_overview(std::span<const model::SnapshotUser> users, const AttributeInfo& attribute,
                                             std::span<const model::NormGroup> groups);

}  // namespace vexa::core::workflow
