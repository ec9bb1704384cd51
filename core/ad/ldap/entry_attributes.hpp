#pragma once
// Picking the wanted attributes out of an entry as the server sent it. Attribute names match
// ignoring ASCII case only. Pure functions, any thread.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/model/records.hpp"

namespace vexa::core::ad::ldap {

// The attributes of an entry: names as the server spells them, values in server order.
using EntryAttributes = std::vector<std::pair<std::string, std::vector<std::string>>>;

// For each requested name, in order: the values of the entry attribute of that name without the
// empty ones, keyed by the requested spelling; a name left with no value is not in the map.
std::map<std::string, std::vector<std::string>> select_requested_attributes(std::span<const std::string> requested,
                                                                            const EntryAttributes& attributes);

// The first value of the attribute of that name, as it is (an empty text included); none when the
// entry has no such attribute or it has no value.
std::optional<std::string> first_attribute_value(const EntryAttributes& attributes, std::string_view name);

// The snapshot record of a user entry: the account name from sAMAccountName; the display name
// from displayName, else cn, else the account name, else ""; the requested attributes.
model::SnapshotUser snapshot_user(std::string dn, const EntryAttributes& attributes,
                                  std::span<const std::string> requested);

}  // namespace vexa::core::ad::ldap
