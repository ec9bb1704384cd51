#include "core/workflow/attribute_overview.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "core/model/records_json.hpp"
#include "core/workflow/distinct_values.hpp"

namespace vexa::core::workflow {
namespace {

// Per group of the attribute: its figures, and the last user (1-based position) counted in each,
// so that a user holding several of the group's values counts once.
struct GroupTally {
  const model::NormGroup* group = nullptr;
  std::uint32_t user_count = 0;
  std::uint32_t change_count = 0;
  std::size_t last_user = 0;
  std::size_t last_changed_user = 0;
};

// The value order of both lists: more users first, then ascending bytes. std::string_view compares
// through char_traits<char>, which orders the bytes as unsigned char, a prefix first.
bool value_order(const ValueCount& a, const ValueCount& b) {
  if (a.user_count != b.user_count) return a.user_count > b.user_count;
  return std::string_view(a.value) < std::string_view(b.value);
}

void sort_values(std::vector<ValueCount>& values) { std::ranges::stable_sort(values, value_order); }

}  // namespace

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

AttributeOverview compute_attribute_overview(std::span<const model::SnapshotUser> users, const AttributeInfo& attribute,
                                             std::span<const model::NormGroup> groups) {
  const std::string& name = attribute.ldap_name;

  std::vector<GroupTally> tallies;
  for (const model::NormGroup& group : groups) {
    if (group.attribute == name) tallies.push_back(GroupTally{&group});
  }

  // Every group (by position in `tallies`) that lists a value, in group order. The last entry is
  // the group the value is attributed to. All views point into `groups` and `users`, which outlive
  // this call.
  std::unordered_map<std::string_view, std::vector<std::size_t>> listing_groups;
  for (std::size_t g = 0; g < tallies.size(); ++g) {
    for (const std::string& value : tallies[g].group->source_values) {
      auto& listed = listing_groups[value];
      if (listed.empty() || listed.back() != g) listed.push_back(g);  // a value repeated in one group
    }
  }

  AttributeOverview overview;
  overview.attribute = attribute;
  overview.total_users = static_cast<std::uint32_t>(users.size());

  std::unordered_map<std::string_view, std::uint32_t> user_counts;
  std::vector<std::string_view> held;
  for (std::size_t u = 0; u < users.size(); ++u) {
    const auto found = users[u].attributes.find(name);
    if (found == users[u].attributes.end()) continue;
    first_occurrences(found->second, held);
    const std::size_t user_mark = u + 1;
    bool holds_value = false;
    for (const std::string_view value : held) {
      if (value.empty()) continue;
      holds_value = true;
      ++user_counts[value];
      const auto listed = listing_groups.find(value);
      if (listed == listing_groups.end()) continue;
      for (const std::size_t g : listed->second) {
        GroupTally& tally = tallies[g];
        if (tally.last_user != user_mark) {
          tally.last_user = user_mark;
          ++tally.user_count;
        }
        if (value != tally.group->target_value && tally.last_changed_user != user_mark) {
          tally.last_changed_user = user_mark;
          ++tally.change_count;
        }
      }
    }
    if (holds_value) ++overview.users_with_value;
  }

  overview.values.reserve(user_counts.size());
  for (const auto& [value, count] : user_counts) {
    ValueCount entry{std::string(value), count, std::nullopt};
    if (const auto listed = listing_groups.find(value); listed != listing_groups.end()) {
      entry.group_id = tallies[listed->second.back()].group->id;
      ++overview.grouped_values;
    }
    overview.values.push_back(std::move(entry));
  }
  sort_values(overview.values);
  overview.unique_values = static_cast<std::uint32_t>(overview.values.size());
  overview.ungrouped_values = overview.unique_values - overview.grouped_values;

  overview.groups.reserve(tallies.size());
  std::vector<std::string_view> sources;
  for (const GroupTally& tally : tallies) {
    GroupOverview entry{*tally.group, tally.user_count, tally.change_count, {}};
    first_occurrences(tally.group->source_values, sources);
    entry.values.reserve(sources.size());
    for (const std::string_view value : sources) {
      const auto count = user_counts.find(value);
      entry.values.push_back(
          ValueCount{std::string(value), count == user_counts.end() ? 0U : count->second, tally.group->id});
    }
    sort_values(entry.values);
    overview.groups.push_back(std::move(entry));
  }
  return overview;
}

}  // namespace vexa::core::workflow
