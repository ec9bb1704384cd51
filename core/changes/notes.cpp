#include "core/changes/notes.hpp"

#include <algorithm>
#include <map>

#include "core/changes/runs_store.hpp"
#include "core/changes/values.hpp"
#include "core/model/try.hpp"
#include "core/storage/queries.hpp"

namespace vexa::core::changes {
namespace {

bool holds(std::span<const std::string> values, std::string_view value) {
  return std::ranges::find(values, value) != values.end();
}

// Notes stored before their values were kept: only what the modification itself changes can be
// looked at. What it removes is gone and what it adds is there, or the other way round.
Verdict verdict_without_values(std::span<const std::string> values, const Modification& m) {
  const bool made = (!m.remove || !holds(values, *m.remove)) && (!m.add || holds(values, *m.add));
  const bool not_made = (!m.remove || holds(values, *m.remove)) && (!m.add || !holds(values, *m.add));
  if (made) return Verdict::InEffect;
  if (not_made) return Verdict::NotInEffect;
  return Verdict::Undecided;
}

// The values differ from both what the modification met and what it would leave: someone else
// has changed values of the attribute since. A modification that replaces one value by another
// is still told by the two values it is about: what it removes was there and is gone, and what it
// adds was not there and is. Every other modification of these values by this program settles the
// note first, so only someone else can have made the same change instead, byte for byte, which
// nobody could tell from it. A modification that only removes or only adds a value leaves no such
// mark of its own (someone else's edit may have done that along with something else). Nor does a
// note of a single value: earlier versions wrote notes ahead that foresaw the change's own value
// alone, which says nothing of what else was there.
Verdict verdict_beside_other_edits(std::span<const std::string> met, std::span<const std::string> now,
                                   const Modification& m) {
  if (!m.add || !m.remove || met.size() < 2) return Verdict::Undecided;
  if (holds(met, *m.add) || !holds(now, *m.add)) return Verdict::Undecided;
  if (!holds(met, *m.remove) || holds(now, *m.remove)) return Verdict::Undecided;
  return Verdict::InEffect;
}

}  // namespace

Modification noted_modification(const RunChange& change, const SentNote& note) {
  const std::optional<std::string_view> added =
      note.target_added ? std::optional<std::string_view>(change.new_value) : std::nullopt;
  if (note.action == RunAction::Rollback) return {added, change.old_value};
  return {change.old_value, added};
}

std::vector<std::string> in_note_order(std::vector<std::string> values) {
  std::ranges::sort(values);
  return values;
}

std::vector<std::string> with_modification(std::vector<std::string> values, const Modification& m) {
  if (m.remove) {
    if (const auto found = std::ranges::find(values, *m.remove); found != values.end()) values.erase(found);
  }
  // A value that is there already, in any case, is not added again: the modification as sent
  // leaves it out (an undo whose old value is back takes only its new value away).
  if (m.add && std::ranges::none_of(values, [&](const std::string& v) { return values_equal_ignore_case(v, *m.add); })) {
    values.emplace_back(*m.add);
  }
  return in_note_order(std::move(values));
}

Verdict verdict_of(const Result<std::vector<std::string>>& values, const RunChange& change, const SentNote& note) {
  if (!values) return values.error().kind() == CoreError::Kind::NotFound ? Verdict::NotInEffect : Verdict::Unreadable;
  const Modification m = noted_modification(change, note);
  if (!note.values) return verdict_without_values(*values, m);
  const std::vector<std::string> now = in_note_order(*values);
  if (now == *note.values) return Verdict::NotInEffect;
  if (now == with_modification(*note.values, m)) return Verdict::InEffect;
  return verdict_beside_other_edits(*note.values, now, m);
}

std::vector<std::string> values_of(const std::map<std::string, std::vector<std::string>>& attributes,
                                   std::string_view attribute) {
  std::vector<std::string> values;
  for (const auto& [name, held] : attributes) {
    if (name.size() == attribute.size() && std::ranges::equal(name, attribute, [](char a, char b) {
          return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == (b >= 'A' && b <= 'Z' ? b - 'A' + 'a' : b);
        })) {
      values = held;
    }
  }
  return values;
}

Result<std::size_t> refute_notes(storage::Database& db, std::string_view project_id,
                                 std::span<const model::SnapshotUser> users) {
  VEXA_TRY(storage::Statement noted,
           db.prepare("SELECT c.id, c.run_id, c.user_dn, c.display_name, c.attribute, c.old_value, c.new_value, "
                      "c.group_id, c.target_added, c.state, c.message, c.updated_at, c.sent_action, "
                      "c.sent_target_added, c.sent_executed_by, c.sent_values "
                      "FROM run_changes c JOIN runs r ON r.id = c.run_id "
                      "WHERE c.sent_action IS NOT NULL AND c.sent_values IS NOT NULL AND r.project_id = ?1"));
  VEXA_CHECK(noted.bind(1, project_id));
  VEXA_TRY(const std::vector<RunChange> changes, storage::collect_rows(noted, &map_run_change_row));
  if (changes.empty()) return std::size_t{0};

  std::map<std::string_view, const model::SnapshotUser*> by_dn;
  for (const model::SnapshotUser& user : users) by_dn.emplace(user.dn, &user);
  VEXA_TRY(storage::Statement clear,
           db.prepare("UPDATE run_changes SET sent_action = NULL, sent_target_added = NULL, sent_executed_by = NULL, "
                      "sent_values = NULL WHERE id = ?1 AND sent_action = ?2 AND sent_values = ?3"));
  std::size_t refuted = 0;
  for (const RunChange& change : changes) {
    const auto user = by_dn.find(change.user_dn);
    if (user == by_dn.end()) continue;  // not among the users read: nothing to say
    const std::vector<std::string> values = values_of(user->second->attributes, change.attribute);
    if (verdict_of(values, change, *change.sent) != Verdict::NotInEffect) continue;
    clear.reset();
    VEXA_CHECK(clear.bind(1, change.id));
    VEXA_CHECK(clear.bind(2, run_action_text(change.sent->action)));
    VEXA_CHECK(clear.bind(3, std::string_view(note_values_json(*change.sent->values))));
    VEXA_CHECK(clear.run());
    refuted += static_cast<std::size_t>(db.changes());
  }
  return refuted;
}

}  // namespace vexa::core::changes
