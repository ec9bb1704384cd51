/*
 * Summarises one attribute across a set of users. It counts how many users hold a value, how many
 * users hold each distinct value and, for each group of that attribute, how many users hold one of
 * its source values and how many hold one other than its target. The accumulator's constructor
 * indexes the groups by source value; add_user is then called once per user and finish() once,
 * which moves the state into an AttributeOverview with both value lists sorted by value_order.
 * compute_attribute_overview runs that sequence over a span. The to_json overloads give
 * ordered_json, while serialize_attribute_overview writes the same keys in the same order as text
 * through a JsonWriter.
 */
#include "core/workflow/attribute_overview.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "core/model/json_writer.hpp"
#include "core/model/records_json.hpp"
#include "core/workflow/distinct_values.hpp"

namespace vexa::core::workflow {
namespace {

// The value order of both lists: more users first, then ascending bytes. std::string_view compares
// through char_traits<char>, which orders the bytes as unsigned char, a prefix first.
bool value_order(const ValueCount& a, const ValueCount& b) {
  if (a.user_count != b.user_count) return a.user_count > b.user_count;
  return std::string_view(a.value) < std::string_view(b.value);
}

// Because value_order breaks ties on the bytes, distinct values end in one fixed order whatever
// order they arrive in, including hash-map order.
void sort_values(std::vector<ValueCount>& values) { std::ranges::stable_sort(values, value_order); }

void write_json(model::JsonWriter& out, const ValueCount& value) {
  out.begin_object();
  out.key("value").string(value.value);
  out.key("userCount").number(value.user_count);
  out.key("groupId");
  // A value that no group lists is written as JSON null, not as an empty string.
  if (value.group_id) {
    out.string(*value.group_id);
  } else {
    out.null();
  }
  out.end_object();
}

void write_json(model::JsonWriter& out, const std::vector<ValueCount>& values) {
  out.begin_array();
  for (const ValueCount& value : values) write_json(out, value);
  out.end_array();
}

// What one value entry takes besides its texts: {"value":"","userCount":4294967295,"groupId":""},
constexpr std::size_t kValueCountOverhead = 64;

std::size_t values_size_hint(const std::vector<ValueCount>& values) {
  // 2 covers the array brackets. Example: "abc" in group "g1" and "x" in no group give 2 +
  // (64+3+2) + (64+1) = 136. Escaped characters are not counted.
  std::size_t size = 2;
  for (const ValueCount& value : values) {
    size += kValueCountOverhead + value.value.size() + (value.group_id ? value.group_id->size() : 0);
  }
  return size;
}

}  // namespace

// ordered_json keeps keys in insertion order, so these objects list them exactly as
// serialize_attribute_overview writes them; the two must change together.
nlohmann::ordered_json to_json(const ValueCount& value) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["value"] = value.value;
  out["userCount"] = value.user_count;
  out["groupId"] = value.group_id ? nlohmann::ordered_json(*value.group_id) : nlohmann::ordered_json(nullptr);
  return out;
}

nlohmann::ordered_json to_json(const GroupOverview& group) {
  nlohmann::ordered_json values = nlohmann::ordered_json::array();
  for (const ValueCount& value : group.values) values.push_back(to_json(value));
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["group"] = model::to_json(group.group);
  out["userCount"] = group.user_count;
  out["changeCount"] = group.change_count;
  out["values"] = std::move(values);
  return out;
}

nlohmann::ordered_json to_json(const AttributeOverview& overview) {
  nlohmann::ordered_json values = nlohmann::ordered_json::array();
  for (const ValueCount& value : overview.values) values.push_back(to_json(value));
  nlohmann::ordered_json groups = nlohmann::ordered_json::array();
  for (const GroupOverview& group : overview.groups) groups.push_back(to_json(group));
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["attribute"] = to_json(overview.attribute);
  out["totalUsers"] = overview.total_users;
  out["usersWithValue"] = overview.users_with_value;
  out["uniqueValues"] = overview.unique_values;
  out["groupedValues"] = overview.grouped_values;
  out["ungroupedValues"] = overview.ungrouped_values;
  out["values"] = std::move(values);
  out["groups"] = std::move(groups);
  return out;
}

Result<std::string> serialize_attribute_overview(const AttributeOverview& overview) {
  // Groups and the attribute row are small records with a to_json of their own; the value lists
  // are what makes the text large.
  std::size_t hint = 1024 + values_size_hint(overview.values);
  // The 512 per group covers its record and counts, apart from its value list.
  for (const GroupOverview& group : overview.groups) hint += 512 + values_size_hint(group.values);
  model::JsonWriter out(hint);
  out.begin_object();
  // The attribute and group records go in as ordered_json values; only the value lists are written
  // field by field.
  out.key("attribute").value(to_json(overview.attribute));
  out.key("totalUsers").number(overview.total_users);
  out.key("usersWithValue").number(overview.users_with_value);
  out.key("uniqueValues").number(overview.unique_values);
  out.key("groupedValues").number(overview.grouped_values);
  out.key("ungroupedValues").number(overview.ungrouped_values);
  out.key("values");
  write_json(out, overview.values);
  out.key("groups").begin_array();
  for (const GroupOverview& group : overview.groups) {
    out.begin_object();
    out.key("group").value(model::to_json(group.group));
    out.key("userCount").number(group.user_count);
    out.key("changeCount").number(group.change_count);
    out.key("values");
    write_json(out, group.values);
    out.end_object();
  }
  out.end_array();
  out.end_object();
  return std::move(out).finish();
}

AttributeOverviewAccumulator::AttributeOverviewAccumulator(const AttributeInfo& attribute,
                                                           std::span<const model::NormGroup> groups)
    : attribute_(attribute) {
  for (const model::NormGroup& group : groups) {
    // Groups of other attributes are dropped here, so the group indices used below count only the
    // groups that were kept.
    if (group.attribute == attribute_.ldap_name) groups_.push_back(GroupTally{group});
  }
  // listings_ holds, for each distinct source value found through listing_of_, the ascending
  // indices of the groups that list it. Example: group 0 with sources A, B, A and group 1 with B
  // give A → [0] and B → [0, 1].
  for (std::size_t g = 0; g < groups_.size(); ++g) {
    for (const std::string& value : groups_[g].group.source_values) {
      auto found = listing_of_.find(std::string_view(value));
      if (found == listing_of_.end()) {
        found = listing_of_.emplace(value, listings_.size()).first;
        listings_.emplace_back();
      }
      std::vector<std::size_t>& listed = listings_[found->second];
      // g only grows, so a repeat within the same group can only be the last entry.
      if (listed.empty() || listed.back() != g) listed.push_back(g);  // a value repeated in one group
    }
  }
}

void AttributeOverviewAccumulator::add_user(const model::SnapshotUser& user) {
  // Every user adds to the total, even one without the attribute. The new total is a mark unique
  // to this call, compared with last_user and last_changed_user to count a user once per group.
  const std::size_t user_mark = ++total_users_;
  const auto found = user.attributes.find(attribute_.ldap_name);
  if (found == user.attributes.end()) return;
  // held_ is a member refilled on each call, so its storage is reused from user to user.
  first_occurrences(found->second, held_);
  bool holds_value = false;
  for (const std::string_view value : held_) {
    // An empty value is not counted and does not make the user one who holds a value.
    if (value.empty()) continue;
    holds_value = true;
    auto tally = values_.find(value);
    if (tally == values_.end()) {
      ValueTally fresh;
      // The group lookup runs only the first time a value is seen, so grouped_values_ grows once
      // per distinct value that some group lists.
      if (const auto listed = listing_of_.find(value); listed != listing_of_.end()) {
        fresh.listing = listed->second;
        ++grouped_values_;
      }
      tally = values_.emplace(std::string(value), fresh).first;
    }
    ++tally->second.user_count;
    if (tally->second.listing == kUnlisted) continue;
    for (const std::size_t g : listings_[tally->second.listing]) {
      GroupTally& group = groups_[g];
      // A user holding several values of one group still adds only one to its user_count.
      if (group.last_user != user_mark) {
        group.last_user = user_mark;
        ++group.user_count;
      }
      // Example: a group with target Sales and sources sales and Sales. A user holding sales
      // counts as a change; a user holding only Sales does not.
      if (value != group.group.target_value && group.last_changed_user != user_mark) {
        group.last_changed_user = user_mark;
        ++group.change_count;
      }
    }
  }
  if (holds_value) ++users_with_value_;
}

// Rvalue-qualified: the attribute and group records are moved out, so the accumulator is used up.
AttributeOverview AttributeOverviewAccumulator::finish() && {
  AttributeOverview overview;
  overview.attribute = std::move(attribute_);
  overview.total_users = static_cast<std::uint32_t>(total_users_);
  overview.users_with_value = users_with_value_;
  overview.unique_values = unique_values();
  overview.grouped_values = grouped_values_;
  overview.ungrouped_values = ungrouped_values();

  overview.values.reserve(values_.size());
  for (auto& [value, tally] : values_) {
    ValueCount entry{value, tally.user_count, std::nullopt};
    // A value listed by several groups is tagged with the last of them in kept order; in the
    // example above, B gets group 1's id.
    if (tally.listing != kUnlisted) entry.group_id = groups_[listings_[tally.listing].back()].group.id;
    overview.values.push_back(std::move(entry));
  }
  sort_values(overview.values);

  overview.groups.reserve(groups_.size());
  // sources is refilled for each group so its storage is reused.
  std::vector<std::string_view> sources;
  for (GroupTally& tally : groups_) {
    first_occurrences(tally.group.source_values, sources);
    std::vector<ValueCount> values;
    values.reserve(sources.size());
    // Every source value of the group is listed, with 0 when no user held it, and tagged with this
    // group's id even where the top-level list names another group.
    for (const std::string_view value : sources) {
      const auto count = values_.find(value);
      values.push_back(ValueCount{std::string(value), count == values_.end() ? 0U : count->second.user_count,
                                  tally.group.id});
    }
    sort_values(values);
    overview.groups.push_back(GroupOverview{std::move(tally.group), tally.user_count, tally.change_count,
                                            std::move(values)});
  }
  return overview;
}

AttributeOverview compute_attribute_overview(std::span<const model::SnapshotUser> users, const AttributeInfo& attribute,
                                             std::span<const model::NormGroup> groups) {
  AttributeOverviewAccumulator accumulator(attribute, groups);
  // The counts do not depend on the order of users; the order of the lists comes only from the
  // sort in finish().
  for (const model::SnapshotUser& user : users) accumulator.add_user(user);
  return std::move(accumulator).finish();
}

}  // namespace vexa::core::workflow
