#include "core/changes/decisions.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/changes/values.hpp"

namespace vexa::core::changes {
namespace {

constexpr ModeStates kForwardStates{ChangeState::Applied, ChangeState::Conflict, ChangeState::Failed};
constexpr ModeStates kRollbackStates{ChangeState::RolledBack, ChangeState::RollbackConflict,
                                     ChangeState::RollbackFailed};

bool holds(std::span<const std::string> values, std::string_view value) {
  return std::ranges::find(values, value) != values.end();
}

// Whether a value other than `except` (exactly) is `value` written in some case.
bool holds_other_case(std::span<const std::string> values, std::string_view except, std::string_view value) {
  return std::ranges::any_of(values,
                             [&](const std::string& v) { return v != except && values_equal_ignore_case(v, value); });
}

Decision outcome_only(ChangeOutcome outcome) {
  Decision decision;
  decision.outcome = std::move(outcome);
  return decision;
}

// The values differ from both what the modification met and what it would leave: someone else
// has changed values of the attribute since. A modification that replaces one value by another is
// still told by the two values it is about: what it removes was there and is gone, and what it adds
// was not there and is; every other send on these values is settled before the program touches
// them again, so only someone else can have made that same replacement instead, after this send
// went out, which would have found nothing to do. A modification that only removes or only adds
// a value leaves no such mark of its own (someone else's edit may have done that along with
// something else), nor does one that met a single value.
Verdict verdict_beside_other_edits(std::span<const std::string> met, std::span<const std::string> now,
                                   const Modification& m) {
  if (!m.add || !m.remove || met.size() < 2) return Verdict::Undecided;
  if (holds(met, *m.add) || !holds(now, *m.add)) return Verdict::Undecided;
  if (!holds(met, *m.remove) || holds(now, *m.remove)) return Verdict::Undecided;
  return Verdict::InEffect;
}

}  // namespace

const ModeStates& states_of(RunAction mode) { return mode == RunAction::Rollback ? kRollbackStates : kForwardStates; }

bool selects(RunAction mode, ChangeState state) {
  using enum ChangeState;
  switch (mode) {
    case RunAction::Apply: return state == Pending;
    case RunAction::Rollback: return state == Applied || state == RollbackConflict || state == RollbackFailed;
    case RunAction::Redo: return state == Pending || state == Conflict || state == Failed || state == RolledBack;
  }
  return false;
}

void Claims::replay(const Success& e) {
  if (!e.rollback) {
    std::set<std::int64_t>& old_holders = holders(e.old_value);
    taken_[e.change_id][e.old_value] = old_holders;
    old_holders.clear();
    undone_[e.old_value] = false;
    if (e.target_added) {
      held_[e.new_value] = {e.change_id};
    } else if (holders(e.new_value).empty()) {
      held_[e.new_value] = {kOutside};  // it found the value there: put back by someone outside the program
    }
    undone_[e.new_value] = false;
    return;
  }
  if (e.target_added) {
    std::set<std::int64_t>& new_holders = holders(e.new_value);
    new_holders.erase(e.change_id);
    if (new_holders.empty()) undone_[e.new_value] = true;
  }
  std::set<std::int64_t>& old_holders = holders(e.old_value);
  const auto taken = taken_[e.change_id].find(e.old_value);
  if (taken != taken_[e.change_id].end() && !taken->second.empty()) {
    old_holders.insert(taken->second.begin(), taken->second.end());
  } else {
    old_holders.insert(kOutside);
  }
  undone_[e.old_value] = false;
}

const std::set<std::int64_t>& Claims::held(const std::string& value) const {
  static const std::set<std::int64_t> kNone;
  const auto found = held_.find(value);
  return found == held_.end() ? kNone : found->second;
}

bool Claims::taken_by_undo(const std::string& value) const {
  const auto found = undone_.find(value);
  return found != undone_.end() && found->second && held(value).empty();
}

// A value the program meets for the first time is held by whoever held it before: outside.
std::set<std::int64_t>& Claims::holders(const std::string& value) {
  const auto [at, added] = held_.try_emplace(value, std::set<std::int64_t>{kOutside});
  return at->second;
}

Decision decide_forward(std::span<const std::string> current, const RunChange& change) {
  if (!holds(current, change.old_value)) {
    return outcome_only(
        {ChangeState::Conflict, change.target_added,
         fmt::format("Expected '{}', current: {}. The value was changed outside this normalization run.",
                     change.old_value, format_value_list(current))});
  }
  const bool add_new = !holds_other_case(current, change.old_value, change.new_value);
  return {{},
          Modification{change.old_value, add_new ? std::optional<std::string_view>(change.new_value) : std::nullopt},
          add_new,
          change.target_added};
}

Decision decide_rollback(std::span<const std::string> current, const RunChange& change, const Claims* claims) {
  const bool target_added = change.target_added;
  const bool present = holds(current, change.new_value);
  const bool known = claims != nullptr && claims->knows(change.new_value);
  const bool ours = !known || claims->held(change.new_value).contains(target_added ? change.id : Claims::kOutside) ||
                    (!target_added && !claims->held(change.new_value).empty());
  const bool gone_by_undo = known && claims->taken_by_undo(change.new_value);
  if ((!present && (target_added || !gone_by_undo)) || (present && !ours)) {
    return outcome_only({ChangeState::RollbackConflict, target_added,
                         fmt::format("Expected '{}', current: {}. The value was changed after this run.",
                                     change.new_value, format_value_list(current))});
  }
  bool add_old = true;
  if (holds_other_case(current, change.new_value, change.old_value)) {
    // Back already: by the program's undo of another change (the values merge), or by hand.
    const bool given_back = holds(current, change.old_value) && claims != nullptr &&
                            claims->knows(change.old_value) && !claims->held(change.old_value).empty();
    if (!given_back) {
      return outcome_only({ChangeState::RollbackConflict, target_added,
                           fmt::format("'{}' already exists again on this object.", change.old_value)});
    }
    add_old = false;
  }
  const bool remove_new =
      target_added && present && (!known || claims->held(change.new_value) == std::set<std::int64_t>{change.id});
  if (!remove_new && !add_old) return outcome_only({ChangeState::RolledBack, target_added, std::nullopt});
  return {{},
          Modification{remove_new ? std::optional<std::string_view>(change.new_value) : std::nullopt,
                       add_old ? std::optional<std::string_view>(change.old_value) : std::nullopt},
          target_added,
          target_added};
}

std::vector<std::string> in_send_order(std::vector<std::string> values) {
  std::ranges::sort(values);
  return values;
}

std::vector<std::string> with_modification(std::vector<std::string> values, const Modification& m) {
  if (m.remove) {
    if (const auto found = std::ranges::find(values, *m.remove); found != values.end()) values.erase(found);
  }
  // A value that is there already, in any case, is not added again: the modification as sent
  // leaves it out (an undo whose old value is back takes only its new value away).
  if (m.add &&
      std::ranges::none_of(values, [&](const std::string& v) { return values_equal_ignore_case(v, *m.add); })) {
    values.emplace_back(*m.add);
  }
  return in_send_order(std::move(values));
}

Modification sent_modification(const RunChange& change, const Send& send) {
  const std::optional<std::string_view> added =
      send.target_added ? std::optional<std::string_view>(change.new_value) : std::nullopt;
  if (send.action == RunAction::Rollback) return {added, change.old_value};
  return {change.old_value, added};
}

Verdict verdict_of(const Result<std::vector<std::string>>& values, const RunChange& change, const Send& send) {
  if (!values) return values.error().kind() == CoreError::Kind::NotFound ? Verdict::NotInEffect : Verdict::Unreadable;
  const Modification m = sent_modification(change, send);
  const std::vector<std::string> now = in_send_order(*values);
  if (now == send.values_met) return Verdict::NotInEffect;
  if (now == with_modification(send.values_met, m)) return Verdict::InEffect;
  return verdict_beside_other_edits(send.values_met, now, m);
}

Settlement settlement_of(Situation situation, Verdict verdict) {
  using enum Settlement;
  // Rows: situations; columns: InEffect, NotInEffect, Undecided, Unreadable.
  static constexpr Settlement kTable[4][4] = {
      /* OwnTurn           */ {RecordMade, Close, KeepOpen, KeepOpen},
      /* BeforeTouching    */ {RecordMade, Close, Close, KeepOpen},
      /* AfterFailedAnswer */ {RecordMade, RecordFailed, RecordUnknown, RecordUnknown},
      /* DirectoryRead     */ {KeepOpen, Close, KeepOpen, KeepOpen},
  };
  return kTable[static_cast<std::size_t>(situation)][static_cast<std::size_t>(verdict)];
}

}  // namespace vexa::core::changes
