#pragma once
// The preview: every single-value change a plan would make to the users of its project's latest
// snapshot, in a fixed order, with a summary and a fingerprint of the changes.
//
// A preview is never stored; each call computes it afresh from the plan, the snapshot and the
// groups, so two calls over unchanged data give identical previews. The records own copies of
// their texts and are only ever written as JSON.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/model/core_error.hpp"
#include "core/model/records.hpp"
#include "core/storage/sqlite.hpp"

namespace vexa::core::workflow {

inline constexpr std::string_view kConfirmationWord = "APPLY";
// Above this many changes the user has to type the confirmation word.
inline constexpr std::uint32_t kUntypedConfirmationLimit = 50;

// One value of one user, replaced by its group's target value.
struct PlannedChange {
  std::string user_dn;
  std::string display_name;
  std::string account_name;
  std::string ou;  // dn_parent(user_dn)
  std::string attribute;  // as the group stores it
  std::string old_value;
  std::string new_value;
  std::string group_id;

  bool operator==(const PlannedChange&) const = default;
};

struct PreviewSummary {
  std::uint32_t total_changes = 0;
  std::uint32_t users_affected = 0;  // distinct user DNs among the changes
  std::map<std::string, std::uint32_t> changes_per_attribute;  // only attributes with a change; byte order
  bool requires_typed_confirmation = false;                   // more than kUntypedConfirmationLimit changes

  bool operator==(const PreviewSummary&) const = default;
};

struct Preview {
  std::string plan_id;
  model::Snapshot snapshot;
  std::vector<PlannedChange> changes;  // by attribute, display name, DN, old value (byte order)
  PreviewSummary summary;
  std::uint32_t ungrouped_values = 0;  // values of the grouped, supported attributes no group covers
  std::string fingerprint;             // preview_fingerprint(changes)
  std::string confirmation_word{kConfirmationWord};

  bool operator==(const Preview&) const = default;
};

// Keys in field order; changesPerAttribute's keys in ascending byte order.
nlohmann::ordered_json to_json(const PlannedChange& change);
nlohmann::ordered_json to_json(const PreviewSummary& summary);
nlohmann::ordered_json to_json(const Preview& preview);

// The same JSON text as dump_json(to_json(preview)), written straight into one buffer of about
// the right size instead of through a tree of values. Storage when a text is not valid UTF-8.
Result<std::string> serialize_preview(const Preview& preview);

// The plan's preview over its project's latest snapshot. Values are compared exactly: a group
// changes a user's value only when it lists that very value and the value differs from its
// target. Errors: NotFound "plan"; Validation "No snapshot yet. Read the directory first.";
// Storage for SQLite failures and unreadable stored JSON. Nothing is written. The caller holds the
// db lock for the whole call.
//
// One pass over the users, read one at a time and dropped once read: a hash lookup per value,
// and the statistics of the grouped attributes gathered in the same pass. Each user's stored
// attributes are read once; only the changes and the texts of the users they touch are kept.
Result<Preview> build_preview(storage::Database& db, std::string_view plan_id);

}  // namespace vexa::core::workflow
