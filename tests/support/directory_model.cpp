/*
 * Models a slapd-like directory: users keyed by DN, each attribute holding values that record who
 * added them. modify applies one delete and one add together. Values are compared after squeezing
 * blanks and folding case, so values that differ only in case or spacing are equal. modify works
 * on a copy of the attribute's values and stores it back only after every check passes, so a
 * refused modification changes no value.
 */
#include "support/directory_model.hpp"

#include <algorithm>
#include <array>

#include "core/model/case_folding.hpp"

namespace vexa::test {
namespace {

// slapd's insignificant spaces are blanks: a tab is a character of its own.
bool is_space(char c) { return c == ' '; }

// Runs of blanks become one; the ends lose theirs.
std::string squeezed(std::string_view text) {
  std::string out;
  bool pending_space = false;
  for (const char c : text) {
    if (is_space(c)) {
      // A blank is only remembered, and only after some text; it is written before the next
      // non-blank. Leading and trailing blanks therefore vanish: "  a   b " becomes "a b".
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    out += c;
  }
  return out;
}

}  // namespace

bool directory_values_match(std::string_view a, std::string_view b) {
  // Both sides go through the same squeeze and fold, so "Sales  Team" matches " sales team".
  return core::model::unicode_lower(squeezed(a)) == core::model::unicode_lower(squeezed(b));
}

bool single_valued_attribute(std::string_view attribute) {
  constexpr std::array kMultiValued{std::string_view("description"), std::string_view("departmentNumber")};
  // Both names pass through unicode_lower, so "Description" in any casing counts as multi-valued
  // too.
  return std::ranges::none_of(kMultiValued, [&](std::string_view multi) {
    return core::model::unicode_lower(multi) == core::model::unicode_lower(attribute);
  });
}

void DirectoryModel::add_user(std::string dn, std::string display_name,
                              const std::map<std::string, std::vector<std::string>>& attributes) {
  User user{std::move(display_name), {}};
  for (const auto& [name, texts] : attributes) {
    auto& held = user.attributes[name];
    for (const std::string& text : texts) held.push_back(ModelValue{text, ValueOwner{}});
  }
  // order_ keeps insertion order for users(); users_ is sorted by DN for lookup.
  order_.push_back(dn);
  users_.emplace(std::move(dn), std::move(user));
}

std::string DirectoryModel::display_name(std::string_view dn) const {
  // users_ uses std::less<>, so a string_view finds a DN without building a string.
  const auto found = users_.find(dn);
  return found == users_.end() ? std::string() : found->second.display_name;
}

bool DirectoryModel::has_user(std::string_view dn) const { return users_.find(dn) != users_.end(); }

std::optional<std::vector<ModelValue>> DirectoryModel::values(std::string_view dn, std::string_view attribute) const {
  const auto user = users_.find(dn);
  if (user == users_.end()) return std::nullopt;
  // The attribute map has no transparent comparator, hence the temporary string; names are
  // compared by their bytes, case included.
  const auto held = user->second.attributes.find(std::string(attribute));
  if (held == user->second.attributes.end()) return std::vector<ModelValue>{};
  return held->second;
}

std::map<std::string, std::vector<std::string>> DirectoryModel::attributes(std::string_view dn) const {
  std::map<std::string, std::vector<std::string>> out;
  const auto user = users_.find(dn);
  if (user == users_.end()) return out;
  for (const auto& [name, held] : user->second.attributes) {
    // modify can leave an attribute present with no values, and operator[] in modify can create
    // one; such attributes are left out here.
    if (held.empty()) continue;
    auto& texts = out[name];
    for (const ModelValue& value : held) texts.push_back(value.text);
  }
  return out;
}

void DirectoryModel::reassign(std::string_view dn, std::string_view attribute, std::string_view text, ValueOwner from,
                              ValueOwner to) {
  const auto user = users_.find(dn);
  if (user == users_.end()) return;
  const auto held = user->second.attributes.find(std::string(attribute));
  if (held == user->second.attributes.end()) return;
  for (ModelValue& value : held->second) {
    // Matches the exact text bytes, not directory equality; every value with that text and owner
    // is reassigned.
    if (value.text == text && value.owner == from) value.owner = to;
  }
}

ModelOutcome DirectoryModel::modify(const ModelModification& m, ValueOwner owner) {
  const auto user = users_.find(m.dn);
  if (user == users_.end()) return {kLdapNoSuchObject, std::nullopt};
  // A copy: operator[] may insert an empty attribute, but the user's values change only at the
  // store below.
  std::vector<ModelValue> held = user->second.attributes[m.attribute];
  std::optional<ModelValue> removed;
  if (m.remove) {
    // The first held value that matches by directory rules is removed; its stored spelling, not
    // m.remove, is what the outcome reports.
    const auto match = std::ranges::find_if(held, [&](const ModelValue& v) { return directory_values_match(v.text, *m.remove); });
    if (match == held.end()) return {kLdapNoSuchAttribute, std::nullopt};
    removed = *match;
    held.erase(match);
  }
  if (m.add) {
    // Checked after the removal, so deleting "Sales" and adding "sales" in one modification
    // succeeds.
    if (std::ranges::any_of(held, [&](const ModelValue& v) { return directory_values_match(v.text, *m.add); })) {
      return {kLdapTypeOrValueExists, std::nullopt};
    }
    // A value written again as it was is still the value it was: whose it is does not change.
    const bool rewritten = removed && removed->text == *m.add;
    // Removing "Sales" owned as Initial and adding "Sales" keeps Initial; adding "sales" instead
    // gives the new value to `owner`, since the bytes differ.
    held.push_back(ModelValue{*m.add, rewritten ? removed->owner : owner});
  }
  // Checked on the result, so replacing the only value of a single-valued attribute passes, while
  // adding a second value fails with 19.
  if (held.size() > 1 && single_valued_attribute(m.attribute)) return {kLdapConstraintViolation, std::nullopt};
  user->second.attributes[m.attribute] = std::move(held);
  return {kLdapSuccess, std::move(removed)};
}

}  // namespace vexa::test
