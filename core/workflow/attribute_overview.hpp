#pragma once
// The statistics of one attribute over the users of a snapshot: which distinct values they hold,
// how many users hold each, which of the plan's groups cover them, and what each group touches.
//
// A pure computation over records the caller hands over, one user at a time
// (AttributeOverviewAccumulator) or as a list (compute_attribute_overview); it reads no storage
// and cannot fail. The records own copies of every text and group they hold and are only ever
// written as JSON. Everything here may be called from any thread; one accumulator is used by one
// thread at a time.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/model/core_error.hpp"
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

// The same JSON text as dump_json(to_json(overview)), written without building the tree first.
// Storage when a text is not valid UTF-8.
Result<std::string> serialize_attribute_overview(const AttributeOverview& overview);

// The statistics of one attribute, gathered one user at a time: construct it with the attribute
// and the groups, add every user, then finish. Values and attribute names are compared exactly
// (byte for byte, nothing trimmed, case matters): a user's values are the list under the exact key
// `attribute.ldap_name`, and only groups whose `attribute` is exactly that name take part. When
// two such groups list the same value (only possible with unvalidated data), the value carries the
// id of the later one in `groups`, while each group still counts the users holding it.
//
// Each user costs one hash lookup per distinct value it holds of the attribute, whatever the
// number of groups. The accumulator keeps copies of the distinct values and of the attribute's
// groups; neither the users nor `groups` need outlive the calls that pass them.
class AttributeOverviewAccumulator {
 public:
  AttributeOverviewAccumulator(const AttributeInfo& attribute, std::span<const model::NormGroup> groups);

  void add_user(const model::SnapshotUser& user);

  // The figures of the users added so far; the same as the fields of finish()'s overview.
  std::uint32_t users_with_value() const { return users_with_value_; }
  std::uint32_t unique_values() const { return static_cast<std::uint32_t>(values_.size()); }
  std::uint32_t grouped_values() const { return grouped_values_; }
  std::uint32_t ungrouped_values() const { return unique_values() - grouped_values_; }

  // Both value lists ordered by user count descending, then by value in ascending byte order.
  AttributeOverview finish() &&;

 private:
  // Hashing and equality that find a std::string key by a std::string_view.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  template <class T>
  using TextMap = std::unordered_map<std::string, T, TextHash, std::equal_to<>>;

  // Per group of the attribute: its figures, and the last user (1-based position) counted in
  // each, so that a user holding several of the group's values counts once.
  struct GroupTally {
    model::NormGroup group;
    std::uint32_t user_count = 0;
    std::uint32_t change_count = 0;
    std::size_t last_user = 0;
    std::size_t last_changed_user = 0;
  };

  static constexpr std::size_t kUnlisted = static_cast<std::size_t>(-1);

  // Per distinct value held: its users, and its entry of listings_ (kUnlisted when no group
  // lists it).
  struct ValueTally {
    std::uint32_t user_count = 0;
    std::size_t listing = kUnlisted;
  };

  AttributeInfo attribute_;
  std::vector<GroupTally> groups_;
  // For each value that a group lists: every group (by position in groups_) that lists it, in
  // group order; the last one is the group the value is attributed to.
  TextMap<std::size_t> listing_of_;
  std::vector<std::vector<std::size_t>> listings_;
  TextMap<ValueTally> values_;
  std::size_t total_users_ = 0;
  std::uint32_t users_with_value_ = 0;
  std::uint32_t grouped_values_ = 0;   // entries of values_ that have a listing group
  std::vector<std::string_view> held_;  // the current user's distinct values; reused per user
};

// The statistics of `attribute` over `users`, in one pass through an accumulator.
AttributeOverview compute_attribute_overview(std::span<const model::SnapshotUser> users, const AttributeInfo& attribute,
                                             std::span<const model::NormGroup> groups);

}  // namespace vexa::core::workflow
