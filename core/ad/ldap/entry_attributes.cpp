/*
 * Looks up entry attributes by name, ignoring ASCII case, and builds records from them, either as
 * a filtered map of the requested names or as a snapshot user.
 */
#include "core/ad/ldap/entry_attributes.hpp"

#include <algorithm>

#include "core/model/case_folding.hpp"

namespace vexa::core::ad::ldap {
namespace {

// A linear scan in server order, so when two attributes differ only in ASCII case the first one
// wins.
const std::vector<std::string>* find_values(const EntryAttributes& attributes, std::string_view name) {
  const auto it = std::find_if(attributes.begin(), attributes.end(), [&](const auto& attribute) {
    return model::equal_ignoring_ascii_case(attribute.first, name);
  });
  return it == attributes.end() ? nullptr : &it->second;
}

}  // namespace

std::map<std::string, std::vector<std::string>> select_requested_attributes(std::span<const std::string> requested,
                                                                            const EntryAttributes& attributes) {
  std::map<std::string, std::vector<std::string>> selected;
  for (const std::string& name : requested) {
    const std::vector<std::string>* values = find_values(attributes, name);
    if (values == nullptr) continue;
    std::vector<std::string> kept;
    std::copy_if(values->begin(), values->end(), std::back_inserter(kept),
                 [](const std::string& value) { return !value.empty(); });
    // The map compares keys with case, so requesting "cn" and "CN" gives two keys holding the same
    // values. A name requested twice just stores the same values again.
    if (!kept.empty()) selected[name] = std::move(kept);
  }
  return selected;
}

std::optional<std::string> first_attribute_value(const EntryAttributes& attributes, std::string_view name) {
  const std::vector<std::string>* values = find_values(attributes, name);
  // Unlike the selection above, an empty first value is returned as it is and is not skipped.
  if (values == nullptr || values->empty()) return std::nullopt;
  return values->front();
}

model::SnapshotUser snapshot_user(std::string dn, const EntryAttributes& attributes,
                                  std::span<const std::string> requested) {
  model::SnapshotUser user;
  user.dn = std::move(dn);
  std::optional<std::string> account = first_attribute_value(attributes, "sAMAccountName");
  user.account_name = account.value_or("");
  if (auto display = first_attribute_value(attributes, "displayName")) {
    user.display_name = std::move(*display);
  } else if (auto cn = first_attribute_value(attributes, "cn")) {
    user.display_name = std::move(*cn);
  } else {
    // The earlier value_or copied, so account still holds its value and can be moved out here.
    user.display_name = std::move(account).value_or("");
  }
  user.attributes = select_requested_attributes(requested, attributes);
  return user;
}

}  // namespace vexa::core::ad::ldap
