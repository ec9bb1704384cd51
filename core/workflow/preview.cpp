#include "core/workflow/preview.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "core/model/records_json.hpp"
#include "core/model/try.hpp"
#include "core/storage/queries.hpp"
#include "core/workflow/attribute_overview.hpp"
#include "core/workflow/attributes.hpp"
#include "core/workflow/distinct_values.hpp"
#include "core/workflow/dn.hpp"
#include "core/workflow/fingerprint.hpp"
#include "core/workflow/latest_snapshot.hpp"

namespace vexa::core::workflow {
namespace {

// Attribute name (as the groups store it) -> source value -> the group mapping it. The outer map
// keeps the names in ascending byte order, the order in which a user's attributes are walked.
// The names are copies so that they look up a user's attribute map directly; the value views and
// group pointers point into the plan's group list.
using GroupLookup = std::map<std::string, std::unordered_map<std::string_view, const model::NormGroup*>>;

GroupLookup build_lookup(const std::vector<model::NormGroup>& groups) {
  GroupLookup lookup;
  for (const model::NormGroup& group : groups) {
    auto& by_value = lookup[group.attribute];
    // A later group repeating a pair replaces the earlier one; validated groups never do.
    for (const std::string& value : group.source_values) by_value[value] = &group;
  }
  return lookup;
}

// The preview order: attribute, display name, DN, old value. std::string orders by
// char_traits<char>, that is by unsigned bytes with a prefix first.
bool preview_order(const PlannedChange& a, const PlannedChange& b) {
  return std::tie(a.attribute, a.display_name, a.user_dn, a.old_value) <
         std::tie(b.attribute, b.display_name, b.user_dn, b.old_value);
}

// One change found, before its texts are copied: the walk first finds every change and only then
// builds the records, into a list of the right size.
struct FoundChange {
  std::size_t user;
  const std::string* attribute;
  std::string_view old_value;  // points into the user's values
  const model::NormGroup* group;
};

// The changes are found attribute by attribute (in byte order), user by user, and each user's
// values in byte order. Storage hands the users over by display name, then DN, in the same byte
// order, so the list normally comes out sorted and the final check costs one comparison per
// change; the sort is only there for users given in another order.
std::vector<PlannedChange> plan_changes(const std::vector<model::SnapshotUser>& users, const GroupLookup& lookup) {
  std::vector<FoundChange> found;
  std::vector<std::string_view> held;
  for (const auto& [attribute, by_value] : lookup) {
    for (std::size_t u = 0; u < users.size(); ++u) {
      const auto values = users[u].attributes.find(attribute);
      if (values == users[u].attributes.end()) continue;
      first_occurrences(values->second, held);
      const std::size_t first_of_user = found.size();
      for (const std::string_view value : held) {
        const auto mapped = by_value.find(value);
        if (mapped == by_value.end() || value == mapped->second->target_value) continue;
        found.push_back(FoundChange{u, &attribute, value, mapped->second});
      }
      // The values of one user and attribute are distinct, so this order is total.
      std::sort(found.begin() + static_cast<std::ptrdiff_t>(first_of_user), found.end(),
                [](const FoundChange& a, const FoundChange& b) { return a.old_value < b.old_value; });
    }
  }

  std::vector<PlannedChange> changes;
  changes.reserve(found.size());
  std::vector<std::optional<std::string>> ou_of(users.size());  // each DN's parent, once it is needed
  for (const FoundChange& change : found) {
    const model::SnapshotUser& user = users[change.user];
    if (!ou_of[change.user]) ou_of[change.user] = dn_parent(user.dn);
    changes.emplace_back(user.dn, user.display_name, user.account_name, *ou_of[change.user], *change.attribute,
                         std::string(change.old_value), change.group->target_value, change.group->id);
  }
  if (!std::ranges::is_sorted(changes, preview_order)) std::ranges::stable_sort(changes, preview_order);
  return changes;
}

// Values of the grouped attributes that no group covers. Each supported attribute counts once,
// even when unvalidated groups spell its name in two ways; names the table does not know count
// nothing.
std::uint32_t count_ungrouped(const std::vector<model::SnapshotUser>& users, const std::vector<model::NormGroup>& groups,
                              const GroupLookup& lookup) {
  std::uint32_t ungrouped = 0;
  std::set<std::string> counted;
  for (const auto& entry : lookup) {
    const std::optional<AttributeInfo> row = find_attribute(entry.first);
    if (!row || !counted.insert(row->ldap_name).second) continue;
    ungrouped += compute_attribute_overview(users, *row, groups).ungrouped_values;
  }
  return ungrouped;
}

PreviewSummary summarise(const std::vector<PlannedChange>& changes) {
  PreviewSummary summary;
  summary.total_changes = static_cast<std::uint32_t>(changes.size());
  std::unordered_set<std::string_view> users;
  users.reserve(changes.size());
  // Changes of one attribute are adjacent, so the map is looked up once per run of them.
  for (std::size_t run = 0; run < changes.size();) {
    std::size_t end = run;
    for (; end < changes.size() && changes[end].attribute == changes[run].attribute; ++end) {
      users.insert(changes[end].user_dn);
    }
    summary.changes_per_attribute[changes[run].attribute] += static_cast<std::uint32_t>(end - run);
    run = end;
  }
  summary.users_affected = static_cast<std::uint32_t>(users.size());
  summary.requires_typed_confirmation = summary.total_changes > kUntypedConfirmationLimit;
  return summary;
}

}  // namespace

nlohmann::ordered_json to_json(const PlannedChange& change) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["userDn"] = change.user_dn;
  out["displayName"] = change.display_name;
  out["accountName"] = change.account_name;
  out["ou"] = change.ou;
  out["attribute"] = change.attribute;
  out["oldValue"] = change.old_value;
  out["newValue"] = change.new_value;
  out["groupId"] = change.group_id;
  return out;
}

nlohmann::ordered_json to_json(const PreviewSummary& summary) {
  nlohmann::ordered_json per_attribute = nlohmann::ordered_json::object();
  for (const auto& [attribute, count] : summary.changes_per_attribute) per_attribute[attribute] = count;
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["totalChanges"] = summary.total_changes;
  out["usersAffected"] = summary.users_affected;
  out["changesPerAttribute"] = std::move(per_attribute);
  out["requiresTypedConfirmation"] = summary.requires_typed_confirmation;
  return out;
}

nlohmann::ordered_json to_json(const Preview& preview) {
  nlohmann::ordered_json changes = nlohmann::ordered_json::array();
  for (const PlannedChange& change : preview.changes) changes.push_back(to_json(change));
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["planId"] = preview.plan_id;
  out["snapshot"] = model::to_json(preview.snapshot);
  out["changes"] = std::move(changes);
  out["summary"] = to_json(preview.summary);
  out["ungroupedValues"] = preview.ungrouped_values;
  out["fingerprint"] = preview.fingerprint;
  out["confirmationWord"] = preview.confirmation_word;
  return out;
}

Result<Preview> build_preview(storage::Database& db, std::string_view plan_id) {
  VEXA_TRY(const model::Plan plan, storage::get_plan(db, plan_id));
  VEXA_TRY(SnapshotWithUsers latest, load_latest_snapshot_users(db, plan.project_id));
  VEXA_TRY(const std::vector<model::NormGroup> groups, storage::list_plan_groups(db, plan_id));

  const GroupLookup lookup = build_lookup(groups);
  Preview preview;
  preview.plan_id = std::string(plan_id);
  preview.changes = plan_changes(latest.users, lookup);
  preview.summary = summarise(preview.changes);
  preview.ungrouped_values = count_ungrouped(latest.users, groups, lookup);
  preview.fingerprint = preview_fingerprint(preview.changes);
  preview.snapshot = std::move(latest.snapshot);
  return preview;
}

}  // namespace vexa::core::workflow
