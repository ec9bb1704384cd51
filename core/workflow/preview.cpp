#include "core/workflow/preview.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "core/model/json_writer.hpp"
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

// A user that has at least one change: its texts, taken over from the snapshot's row, and its
// container, worked out once.
struct ChangedUser {
  std::string dn;
  std::string display_name;
  std::string account_name;
  std::string ou;
};

// One change found, before its record is built: the records are built only once every user has
// been read, into a list of the right size and already in preview order.
struct FoundChange {
  std::size_t user;  // position in the list of changed users
  std::string old_value;
  const model::NormGroup* group;
};

// The changes of the users, found while the users are read one at a time, in the order storage
// hands them over (display name, then DN). The changes of each grouped attribute are kept apart,
// so that putting them together attribute by attribute (in byte order) gives the preview order
// without sorting: that is the order the final check in changes() confirms.
class ChangeCollector {
 public:
  explicit ChangeCollector(const GroupLookup& lookup) : lookup_(lookup), found_(lookup.size()) {}

  // Takes over the texts of a user that has a change; the user is not used afterwards.
  void add_user(model::SnapshotUser& user) {
    std::size_t position = changed_users_.size();
    bool changed = false;
    std::size_t attribute = 0;
    for (const auto& [name, by_value] : lookup_) {
      std::vector<FoundChange>& found = found_[attribute++];
      const auto values = user.attributes.find(name);
      if (values == user.attributes.end()) continue;
      first_occurrences(values->second, held_);
      const std::size_t first_of_user = found.size();
      for (const std::string_view value : held_) {
        const auto mapped = by_value.find(value);
        if (mapped == by_value.end() || value == mapped->second->target_value) continue;
        found.push_back(FoundChange{position, std::string(value), mapped->second});
        changed = true;
      }
      // The values of one user and attribute are distinct, so this order is total.
      std::sort(found.begin() + static_cast<std::ptrdiff_t>(first_of_user), found.end(),
                [](const FoundChange& a, const FoundChange& b) { return a.old_value < b.old_value; });
    }
    if (!changed) return;
    std::string ou = dn_parent(user.dn);
    changed_users_.push_back(
        ChangedUser{std::move(user.dn), std::move(user.display_name), std::move(user.account_name), std::move(ou)});
  }

  // The records in preview order: attribute, display name, DN, old value.
  std::vector<PlannedChange> changes() && {
    std::size_t total = 0;
    for (const std::vector<FoundChange>& found : found_) total += found.size();
    std::vector<PlannedChange> changes;
    changes.reserve(total);
    std::size_t attribute = 0;
    for (const auto& entry : lookup_) {
      std::vector<FoundChange>& found = found_[attribute++];
      for (FoundChange& change : found) {
        const ChangedUser& user = changed_users_[change.user];
        changes.emplace_back(user.dn, user.display_name, user.account_name, user.ou, entry.first,
                             std::move(change.old_value), change.group->target_value, change.group->id);
      }
      std::vector<FoundChange>().swap(found);  // freed as soon as its records are built
    }
    // Storage orders the users by the same bytes, so this normally holds and costs one comparison
    // per change; the sort keeps the order exact whatever order the users came in.
    if (!std::ranges::is_sorted(changes, preview_order)) std::ranges::stable_sort(changes, preview_order);
    return changes;
  }

 private:
  const GroupLookup& lookup_;
  std::vector<std::vector<FoundChange>> found_;  // per entry of lookup_, in its order
  std::vector<ChangedUser> changed_users_;
  std::vector<std::string_view> held_;  // the current user's distinct values of one attribute
};

// Values of the grouped attributes that no group covers: the statistics of each such attribute,
// gathered over the same users as the changes. Each supported attribute counts once, even when
// unvalidated groups spell its name in two ways; names the table does not know count nothing.
class UngroupedCounter {
 public:
  UngroupedCounter(const std::vector<model::NormGroup>& groups, const GroupLookup& lookup) {
    std::set<std::string> counted;
    for (const auto& entry : lookup) {
      const std::optional<AttributeInfo> row = find_attribute(entry.first);
      if (!row || !counted.insert(row->ldap_name).second) continue;
      attributes_.emplace_back(*row, groups);
    }
  }

  void add_user(const model::SnapshotUser& user) {
    for (AttributeOverviewAccumulator& attribute : attributes_) attribute.add_user(user);
  }

  std::uint32_t total() const {
    std::uint32_t ungrouped = 0;
    for (const AttributeOverviewAccumulator& attribute : attributes_) ungrouped += attribute.ungrouped_values();
    return ungrouped;
  }

 private:
  std::vector<AttributeOverviewAccumulator> attributes_;
};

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

namespace {

void write_json(model::JsonWriter& out, const PlannedChange& change) {
  out.begin_object();
  out.key("userDn").string(change.user_dn);
  out.key("displayName").string(change.display_name);
  out.key("accountName").string(change.account_name);
  out.key("ou").string(change.ou);
  out.key("attribute").string(change.attribute);
  out.key("oldValue").string(change.old_value);
  out.key("newValue").string(change.new_value);
  out.key("groupId").string(change.group_id);
  out.end_object();
}

void write_json(model::JsonWriter& out, const PreviewSummary& summary) {
  out.begin_object();
  out.key("totalChanges").number(summary.total_changes);
  out.key("usersAffected").number(summary.users_affected);
  out.key("changesPerAttribute").begin_object();
  for (const auto& [attribute, count] : summary.changes_per_attribute) out.key(attribute).number(count);
  out.end_object();
  out.key("requiresTypedConfirmation").boolean(summary.requires_typed_confirmation);
  out.end_object();
}

// The length of a change's text without its eight texts, escapes left aside:
// {"userDn":"","displayName":"","accountName":"","ou":"","attribute":"","oldValue":"","newValue":"","groupId":""},
constexpr std::size_t kChangeOverhead = 112;

std::size_t size_hint(const Preview& preview) {
  std::size_t size = 1024;  // the snapshot, the summary's fixed part, the fingerprint and the rest
  for (const PlannedChange& c : preview.changes) {
    size += kChangeOverhead + c.user_dn.size() + c.display_name.size() + c.account_name.size() + c.ou.size() +
            c.attribute.size() + c.old_value.size() + c.new_value.size() + c.group_id.size();
  }
  for (const auto& entry : preview.summary.changes_per_attribute) size += 16 + entry.first.size();
  return size;
}

}  // namespace

Result<std::string> serialize_preview(const Preview& preview) {
  model::JsonWriter out(size_hint(preview));
  out.begin_object();
  out.key("planId").string(preview.plan_id);
  out.key("snapshot").value(model::to_json(preview.snapshot));
  out.key("changes").begin_array();
  for (const PlannedChange& change : preview.changes) write_json(out, change);
  out.end_array();
  out.key("summary");
  write_json(out, preview.summary);
  out.key("ungroupedValues").number(preview.ungrouped_values);
  out.key("fingerprint").string(preview.fingerprint);
  out.key("confirmationWord").string(preview.confirmation_word);
  out.end_object();
  return std::move(out).finish();
}

Result<Preview> build_preview(storage::Database& db, std::string_view plan_id) {
  VEXA_TRY(const model::Plan plan, storage::get_plan(db, plan_id));
  VEXA_TRY(LatestSnapshotUsers users, LatestSnapshotUsers::open(db, plan.project_id));
  // The walk needs the groups; a failure to read them still comes after the users' own.
  VEXA_TRY(const std::vector<model::NormGroup> groups, users.after_the_users(storage::list_plan_groups(db, plan_id)));

  const GroupLookup lookup = build_lookup(groups);
  UngroupedCounter ungrouped(groups, lookup);
  ChangeCollector collector(lookup);
  VEXA_CHECK(users.for_each([&](model::SnapshotUser& user) {
    ungrouped.add_user(user);
    collector.add_user(user);  // takes the user's texts: last
  }));

  Preview preview;
  preview.plan_id = std::string(plan_id);
  preview.changes = std::move(collector).changes();
  preview.summary = summarise(preview.changes);
  preview.ungrouped_values = ungrouped.total();
  preview.fingerprint = preview_fingerprint(preview.changes);
  preview.snapshot = users.snapshot();
  return preview;
}

}  // namespace vexa::core::workflow
