/*
 * Keeps the demo directory in memory: users are keyed by their DN folded to ASCII lower case, and
 * are read and changed under one mutex. read_users and read_values copy data out. modify works on
 * a copy of one attribute's values, applies a remove, then an add, then the single-value rule, and
 * stores the result only when every step has passed. generate_demo_directory builds the demo
 * connection record and its users.
 */
#include "core/ad/mock/mock_directory.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "core/ad/demo_data.hpp"
#include "core/model/case_folding.hpp"
#include "core/model/ids.hpp"
#include "core/workflow/attributes.hpp"

namespace vexa::core::ad::mock {
namespace {

using model::fold_ascii;
using model::unicode_lower;

// Names are folded so that the check in modify finds an attribute however the caller writes its
// case.
std::set<std::string> single_valued_names() {
  std::set<std::string> names;
  for (const workflow::AttributeInfo& attribute : workflow::supported_attributes()) {
    if (!attribute.multi_valued) names.insert(fold_ascii(attribute.ldap_name));
  }
  return names;
}

std::map<std::string, model::SnapshotUser> key_users(std::vector<model::SnapshotUser> users) {
  std::vector<std::pair<std::string, model::SnapshotUser>> keyed;
  keyed.reserve(users.size());
  for (model::SnapshotUser& user : users) {
    std::string key = fold_ascii(user.dn);
    keyed.emplace_back(std::move(key), std::move(user));
  }
  // Sorting first lets each emplace_hint at the end insert in constant time. Of users whose DNs
  // fold to the same key, only one is kept.
  std::ranges::sort(keyed, {}, &std::pair<std::string, model::SnapshotUser>::first);
  std::map<std::string, model::SnapshotUser> entries;
  for (auto& [key, user] : keyed) entries.emplace_hint(entries.end(), std::move(key), std::move(user));
  return entries;
}

}  // namespace

MockDirectory::MockDirectory(Connection connection, std::vector<model::SnapshotUser> users)
    : connection_(std::move(connection)), single_valued_(single_valued_names()), entries_(key_users(std::move(users))) {}

const Connection& MockDirectory::connection() const { return connection_; }

Result<std::vector<model::SnapshotUser>> MockDirectory::read_users(std::span<const std::string> attributes) {
  std::lock_guard lock(entries_mutex_);
  std::vector<model::SnapshotUser> users;
  users.reserve(entries_.size());
  for (const auto& [key, user] : entries_) {
    // Only the requested attributes are copied, matched by their exact name. Users come back in
    // the order of their folded DNs.
    model::SnapshotUser copy{user.dn, user.display_name, user.account_name, {}};
    for (const std::string& name : attributes) {
      if (const auto found = user.attributes.find(name); found != user.attributes.end()) {
        copy.attributes.insert_or_assign(name, found->second);
      }
    }
    users.push_back(std::move(copy));
  }
  return users;
}

Result<std::vector<std::string>> MockDirectory::read_values(std::string_view dn, std::string_view attribute) {
  std::lock_guard lock(entries_mutex_);
  // The DN matches in any ASCII case, but the attribute name must match exactly.
  const auto entry = entries_.find(fold_ascii(dn));
  if (entry == entries_.end()) return std::unexpected(CoreError::not_found(fmt::format("object {}", dn)));
  const auto& attributes = entry->second.attributes;
  if (const auto found = attributes.find(std::string(attribute)); found != attributes.end()) return found->second;
  // A user without the attribute gives no values rather than a failure.
  return std::vector<std::string>{};
}

ModifyOutcome MockDirectory::modify(std::string_view dn, std::string_view attribute,
                                    std::optional<std::string_view> remove, std::optional<std::string_view> add,
                                    const SentCallback& sent) {
  // The callback runs before the user is even looked up, so it also runs for a modify that then
  // fails.
  if (sent) sent();
  std::lock_guard lock(entries_mutex_);
  const auto entry = entries_.find(fold_ascii(dn));
  if (entry == entries_.end()) return ModifyOutcome::failed(fmt::format("No such object: {}", dn));
  auto& attributes = entry->second.attributes;
  const std::string name(attribute);

  // Work on a copy, so that a refusal at any step leaves the user as it was.
  std::vector<std::string> values;
  if (const auto found = attributes.find(name); found != attributes.end()) values = found->second;

  if (remove) {
    // Values compare by their Unicode lower case, so removing "MÜLLER" takes away a stored
    // "Müller". Only the first match is removed.
    const std::string wanted = unicode_lower(*remove);
    const auto present = std::ranges::find_if(values, [&](const std::string& v) { return unicode_lower(v) == wanted; });
    if (present == values.end()) return ModifyOutcome::conflict(fmt::format("Value '{}' is not present", *remove));
    values.erase(present);
  }
  // Removing before adding lets one call replace a value, for example by removing "a" and adding
  // "b".
  if (add) {
    const std::string wanted = unicode_lower(*add);
    if (std::ranges::any_of(values, [&](const std::string& v) { return unicode_lower(v) == wanted; })) {
      return ModifyOutcome::conflict(fmt::format("Value '{}' already exists", *add));
    }
    values.emplace_back(*add);
  }
  // The rule is checked after both steps, so replacing the one value of a single-valued attribute
  // passes while adding a second value fails.
  if (values.size() > 1 && single_valued_.contains(fold_ascii(attribute))) {
    return ModifyOutcome::failed("Constraint violation: attribute is single-valued");
  }

  // An attribute left with no values is removed rather than kept empty.
  if (values.empty()) {
    attributes.erase(name);
  } else {
    attributes.insert_or_assign(name, std::move(values));
  }
  return ModifyOutcome::applied();
}

// Nothing is held open, so there is nothing to close.
void MockDirectory::close() {}

std::shared_ptr<MockDirectory> generate_demo_directory() {
  Connection connection{
      .provider = ProviderKind::Demo,
      .domain = std::string(kDemoDnsDomain),
      .server = std::string(kDemoServer),
      .base_dn = std::string(kDemoBaseDn),
      .authenticated_as = fmt::format("{}\\{}", kDemoNetbiosDomain, kDemoAccount),
      .transport = std::string(kDemoTransportLabel),
      .connected_at = now_rfc3339(),
      .directory_id = fmt::format("{}:{}", provider_text(ProviderKind::Demo), new_id()),
  };
  return std::make_shared<MockDirectory>(std::move(connection), generate_demo_users());
}

}  // namespace vexa::core::ad::mock
