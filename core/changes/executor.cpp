#include "core/changes/executor.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/changes/change_recorder.hpp"
#include "core/changes/runs_store.hpp"
#include "core/changes/values.hpp"
#include "core/model/ids.hpp"
#include "core/model/try.hpp"

namespace vexa::core::changes {
namespace {

using storage::Database;
using storage::Statement;

// The three outcome states of one mode.
struct ModeStates {
  ChangeState made;
  ChangeState conflict;
  ChangeState failed;
};

constexpr ModeStates kForwardStates{ChangeState::Applied, ChangeState::Conflict, ChangeState::Failed};
constexpr ModeStates kRollbackStates{ChangeState::RolledBack, ChangeState::RollbackConflict,
                                     ChangeState::RollbackFailed};

const ModeStates& states_of(RunAction mode) { return mode == RunAction::Rollback ? kRollbackStates : kForwardStates; }

// The one request a change makes of the directory. The texts point into the change.
struct Modification {
  std::optional<std::string_view> remove;
  std::optional<std::string_view> add;
};

// What an execution decided for a change after reading its values: an outcome reached without
// the directory's help, or a modification to send.
struct Decision {
  ChangeOutcome outcome;  // when nothing is to be sent
  std::optional<Modification> modification;
  // The change's targetAdded once the modification is in effect, and when it is not.
  bool target_added_if_made = false;
  bool target_added_if_not = false;
};

struct Executed {
  ChangeOutcome outcome;
  // The modification that is in effect in the directory because of this execution; none when
  // nothing was changed or whether anything was is unknown.
  std::optional<Modification> made;
  // The modification was sent and whether it took effect could not be established.
  bool unknown = false;
};

bool holds(std::span<const std::string> values, std::string_view value) {
  return std::ranges::find(values, value) != values.end();
}

// Whether a value other than `except` (exactly) is `value` written in some case.
bool holds_other_case(std::span<const std::string> values, std::string_view except, std::string_view value) {
  return std::ranges::any_of(
      values, [&](const std::string& v) { return v != except && values_equal_ignore_case(v, value); });
}

// The values show the modification made: what it removes is gone and what it adds is there.
// Both can be told apart from the values before it, which held the value to remove and lacked
// the value to add (the decision below made sure of that).
bool in_effect(std::span<const std::string> values, const Modification& m) {
  return (!m.remove || !holds(values, *m.remove)) && (!m.add || holds(values, *m.add));
}

// The values are as they were before the modification.
bool untouched(std::span<const std::string> values, const Modification& m) {
  return (!m.remove || holds(values, *m.remove)) && (!m.add || !holds(values, *m.add));
}

// The modification a change's note stands for, rebuilt from the change: apply and redo remove
// the old value and add the new one when the note says it was added; a rollback removes the new
// value when the apply had added it, and adds the old one.
Modification noted_modification(const RunChange& change, const SentNote& note) {
  const std::optional<std::string_view> added =
      note.target_added ? std::optional<std::string_view>(change.new_value) : std::nullopt;
  if (note.action == RunAction::Rollback) return {added, change.old_value};
  return {change.old_value, added};
}

// What the values read for a noted change say about its noted modification.
enum class Verdict : std::uint8_t {
  InEffect,     // it was made: the change is recorded as made by the noted action
  NotInEffect,  // it was not made (or the object is gone): the change is as its state says
  Undecided,    // the values are neither as before nor as after it: someone else changed them since
  Unreadable,   // the directory cannot be read now
};

Verdict verdict_of(const Result<std::vector<std::string>>& values, const Modification& m) {
  if (!values) return values.error().kind() == CoreError::Kind::NotFound ? Verdict::NotInEffect : Verdict::Unreadable;
  if (in_effect(*values, m)) return Verdict::InEffect;
  if (untouched(*values, m)) return Verdict::NotInEffect;
  return Verdict::Undecided;
}

// The states each mode carries out.
bool selects(RunAction mode, ChangeState state) {
  using enum ChangeState;
  switch (mode) {
    case RunAction::Apply: return state == Pending;
    case RunAction::Rollback: return state == Applied || state == RollbackConflict || state == RollbackFailed;
    case RunAction::Redo: return state == Pending || state == Conflict || state == Failed || state == RolledBack;
  }
  return false;
}

// A modification the directory answered with Failed. A failure that came after the request was
// sent (a time-out, a dropped connection) leaves it open whether the directory applied it, so the
// values are read once more: a change that is in effect is recorded as made (otherwise a rollback
// would never undo it), one that is not is a plain failure, and one that cannot be told is a
// failure whose message says that the directory may have applied it; its note stays, so that the
// next execution of the run settles it.
Executed settle_failure(ad::DirectoryProvider& provider, const RunChange& change, const Decision& decision,
                        const ModeStates& states, const std::string& text) {
  const Modification& m = *decision.modification;
  const Result<std::vector<std::string>> after = provider.read_values(change.user_dn, change.attribute);
  switch (verdict_of(after, m)) {
    case Verdict::InEffect:
      return {{states.made, decision.target_added_if_made,
               fmt::format("The directory reported a failure ({}), but the change is in effect.", text)},
              m};
    case Verdict::NotInEffect: return {{states.failed, decision.target_added_if_not, text}, std::nullopt};
    case Verdict::Undecided:
    case Verdict::Unreadable: break;
  }
  return {{states.failed, decision.target_added_if_not,
           fmt::format("{}. The outcome is unknown: the directory may have applied this change.", text)},
          std::nullopt, true};
}

// Sends the decided modification, or returns the outcome reached without one.
Executed carry_out(ad::DirectoryProvider& provider, const RunChange& change, const Decision& decision,
                   const ModeStates& states) {
  if (!decision.modification) return {decision.outcome, std::nullopt};
  const Modification& m = *decision.modification;
  const ad::ModifyOutcome answer = provider.modify(change.user_dn, change.attribute, m.remove, m.add);
  switch (answer.kind()) {
    case ad::ModifyOutcome::Kind::Applied: return {{states.made, decision.target_added_if_made, std::nullopt}, m};
    case ad::ModifyOutcome::Kind::Conflict:
      return {{states.conflict, decision.target_added_if_not, answer.message()}, std::nullopt};
    case ad::ModifyOutcome::Kind::Failed: return settle_failure(provider, change, decision, states, answer.message());
  }
  std::abort();
}

// A decision that sends nothing: the outcome is reached from the values read.
Decision outcome_only(ChangeOutcome outcome) {
  Decision decision;
  decision.outcome = std::move(outcome);
  return decision;
}

// Apply and redo: old must still be there exactly; the new value is added unless it is already
// there in another case, so that no value is held twice.
Decision decide_forward(const Result<std::vector<std::string>>& current, const RunChange& change) {
  const ModeStates& states = kForwardStates;
  if (!current) return outcome_only({states.failed, false, fmt_core_error(current.error())});
  if (!holds(*current, change.old_value)) {
    return outcome_only(
        {states.conflict, false,
         fmt::format("Expected '{}', current: {}. The value was changed outside this normalization run.",
                     change.old_value, format_value_list(*current))});
  }
  const bool add_new = !holds_other_case(*current, change.old_value, change.new_value);
  return {{},
          Modification{change.old_value, add_new ? std::optional<std::string_view>(change.new_value) : std::nullopt},
          add_new,
          false};
}

// Rollback: the new value must still be there exactly and the old one must not have come back in
// any case; the new value is taken away only when this run added it. targetAdded keeps its
// stored value in every outcome.
Decision decide_rollback(const Result<std::vector<std::string>>& current, const RunChange& change) {
  const ModeStates& states = kRollbackStates;
  const bool target_added = change.target_added;
  if (!current) return outcome_only({states.failed, target_added, fmt_core_error(current.error())});
  if (!holds(*current, change.new_value)) {
    return outcome_only({states.conflict, target_added,
                         fmt::format("Expected '{}', current: {}. The value was changed after this run.",
                                     change.new_value, format_value_list(*current))});
  }
  if (holds_other_case(*current, change.new_value, change.old_value)) {
    return outcome_only(
        {states.conflict, target_added, fmt::format("'{}' already exists again on this object.", change.old_value)});
  }
  return {{},
          Modification{target_added ? std::optional<std::string_view>(change.new_value) : std::nullopt,
                       change.old_value},
          target_added,
          target_added};
}

Decision decide(const Result<std::vector<std::string>>& current, const RunChange& change, RunAction mode) {
  return mode == RunAction::Rollback ? decide_rollback(current, change) : decide_forward(current, change);
}

// The change's modification is in the directory but its new state could not be stored. Undo it,
// so that the stored state stays true and a later redo makes the change again, instead of finding
// this run's own work and taking it for someone else's edit. Its note stays in the database
// either way, so the next execution settles whatever the directory then holds. A row that another
// execution moved meanwhile is left alone, and so is the directory: that execution owns the
// change now and has recorded what it found, this modification included. Returns the error to
// report.
CoreError undo_unrecorded(ad::DirectoryProvider& provider, const RunChange& change, const Executed& executed,
                          WriteFailure failure) {
  if (!executed.made || failure.row_moved) return std::move(failure.error);
  const ad::ModifyOutcome undone =
      provider.modify(change.user_dn, change.attribute, executed.made->add, executed.made->remove);
  if (undone.is_applied()) return std::move(failure.error);
  return CoreError::storage(fmt::format("{}. The change of {} on {} is in the directory but could not be recorded.",
                                        failure.error.text(), change.attribute, change.user_dn));
}

// The end of an execution whose connection was lost (`lost` says so) before change `done` of
// `total`.
CoreError connection_lost(const std::string& lost, RunAction mode, std::uint32_t done, std::uint32_t total) {
  const bool rollback = mode == RunAction::Rollback;
  return CoreError::not_connected(
      fmt::format("{}. The {} stopped after {} of {} changes; the other {} keep their states. Sign in again and {} "
                  "to continue it.",
                  lost, rollback ? "rollback" : "run", done, total, total - done,
                  rollback ? "undo the run again" : "redo the run"));
}

// The recorder of one execution, prepared at its first use and reused; touched and destroyed only
// under the db lock.
class Recorder {
 public:
  explicit Recorder(const DatabaseAccess& database) : database_(database) {}
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;
  ~Recorder() {
    if (recorder_) database_.with_lock([&](Database&) {
        recorder_.reset();
        return 0;
      });
  }

  // One hold of the db lock for `work(db, recorder)`. A failed write drops the prepared
  // statements, so that none is left in the middle of a step.
  template <class Work>
  WriteResult write(Work&& work) {
    return database_.with_lock([&](Database& db) -> WriteResult {
      if (!recorder_) {
        auto prepared = ChangeRecorder::prepare(db);
        if (!prepared) return std::unexpected(std::move(prepared).error());
        recorder_.emplace(std::move(*prepared));
      }
      WriteResult ok = work(db, *recorder_);
      if (!ok) recorder_.reset();
      return ok;
    });
  }

 private:
  const DatabaseAccess& database_;
  std::optional<ChangeRecorder> recorder_;
};

Result<void> stored(WriteResult written) {
  if (!written) return std::unexpected(std::move(written).error().error);
  return {};
}

constexpr std::string_view kFoundInEffect =
    "The change was found in effect in the directory: its earlier execution ended before the outcome was recorded.";

// How often a change whose note had to be written in a transaction of its own (the note written
// ahead did not fit the values, or an earlier execution's note was replaced) has its values read
// again before the modification is sent. Each further round needs someone else to change the
// values within a few milliseconds; after the last one the modification is sent as noted.
constexpr int kRereads = 2;

// One execution of changes in one mode: the step of each change, with what the steps share.
class Execution {
 public:
  Execution(const ExecutorContext& context, RunAction mode)
      : provider_(*context.provider),
        recorder_(context.database),
        mode_(mode),
        states_(states_of(mode)),
        executed_by_(provider_.connection().authenticated_as) {}

  // Carries out changes[i]. `own_note` tells whether its row already holds this execution's note
  // (written with the record of the change before). Returns whether the next change's note went
  // in with this change's record.
  Result<bool> step(std::span<RunChange> changes, std::size_t i, bool own_note);

 private:
  // The note of this execution's modification of a change before its values are read: the usual
  // case, in which the new value is added (apply and redo) or the change's targetAdded holds
  // (rollback).
  SentNote usual_note(bool target_added) const {
    return {mode_, mode_ == RunAction::Rollback ? target_added : true, executed_by_};
  }

  Result<void> set_note(RunChange& change, std::optional<SentNote> note) {
    VEXA_CHECK(stored(recorder_.write([&](Database& db, ChangeRecorder& r) { return r.note(db, change, note); })));
    change.sent = std::move(note);
    return {};
  }

  // Records an earlier execution's modification, found in effect, as made by the noted action and
  // under the identity noted with it; `note_after` is this execution's note when it goes on to
  // carry the change out.
  Result<void> record_found(RunChange& change, std::optional<SentNote> note_after);

  // Records the outcome of changes[i] with, in the same transaction, the usual note of the next
  // change when it holds none. `keeps_earlier_note`: `note_after` is the row's note, kept as it
  // stands. Returns whether the next change was noted.
  Result<bool> finish(std::span<RunChange> changes, std::size_t i, const Executed& executed,
                      std::optional<SentNote> note_after, bool keeps_earlier_note = false);

  ad::DirectoryProvider& provider_;
  Recorder recorder_;
  RunAction mode_;
  const ModeStates& states_;
  std::string executed_by_;
};

Result<void> Execution::record_found(RunChange& change, std::optional<SentNote> note_after) {
  const SentNote noted = *change.sent;
  const ChangeOutcome outcome{states_of(noted.action).made, noted.target_added, std::string(kFoundInEffect)};
  // Notes stored before the identity was kept with them name whoever finds them.
  const std::string_view identity = noted.executed_by ? std::string_view(*noted.executed_by) : executed_by_;
  const Recording recording{change, outcome, noted.action, identity, note_after};
  VEXA_CHECK(stored(recorder_.write([&](Database& db, ChangeRecorder& r) { return r.record(db, recording); })));
  change.state = outcome.state;
  change.target_added = outcome.target_added;
  change.message = outcome.message;
  change.sent = std::move(note_after);
  return {};
}

Result<bool> Execution::finish(std::span<RunChange> changes, std::size_t i, const Executed& executed,
                               std::optional<SentNote> note_after, bool keeps_earlier_note) {
  RunChange& change = changes[i];
  std::optional<NextNote> next;
  if (i + 1 < changes.size() && !changes[i + 1].sent) {
    next.emplace(NextNote{changes[i + 1], usual_note(changes[i + 1].target_added)});
  }
  const Recording recording{change, executed.outcome, mode_, executed_by_, std::move(note_after), keeps_earlier_note};
  WriteResult recorded =
      recorder_.write([&](Database& db, ChangeRecorder& r) { return r.record(db, recording, next); });
  if (!recorded) return std::unexpected(undo_unrecorded(provider_, change, executed, std::move(recorded).error()));
  if (!next) return false;
  changes[i + 1].sent = next->note;
  return true;
}

Result<bool> Execution::step(std::span<RunChange> changes, std::size_t i, bool own_note) {
  RunChange& change = changes[i];
  // A change without a note is noted before its values are read, so that no commit comes between
  // the read and the modification (usually the note went in with the record of the change before).
  if (!change.sent) {
    VEXA_CHECK(set_note(change, usual_note(change.target_added)));
    own_note = true;
  }
  bool keep_earlier_note = false;
  for (int round = 0;; ++round) {
    // The directory is read, right before the modification, and modified without any lock held.
    const Result<std::vector<std::string>> current = provider_.read_values(change.user_dn, change.attribute);
    // Over a connection that the provider has ended, every change would only fail: the execution
    // stops, and this change and the rest keep their states. Nothing was sent for this one, so a
    // note of this execution's goes again.
    if (const auto lost = ad::lost_connection_text(provider_)) {
      if (own_note) VEXA_CHECK(set_note(change, std::nullopt));
      return std::unexpected(connection_lost(*lost, mode_, static_cast<std::uint32_t>(i),
                                             static_cast<std::uint32_t>(changes.size())));
    }
    if (!own_note) {
      // An earlier execution's note: settle it on these values first.
      switch (verdict_of(current, noted_modification(change, *change.sent))) {
        case Verdict::Unreadable: return false;  // it stays noted and is not carried out now
        case Verdict::InEffect: {
          const bool goes_on = selects(mode_, states_of(change.sent->action).made);
          const std::optional<SentNote> ours =
              goes_on ? std::optional<SentNote>(usual_note(change.sent->target_added)) : std::nullopt;
          VEXA_CHECK(record_found(change, ours));
          if (!goes_on) return false;
          own_note = true;
          continue;  // that record was committed after the read: read again
        }
        case Verdict::NotInEffect:
          if (selects(mode_, change.state)) break;  // decided as its state says; the note goes below
          VEXA_CHECK(set_note(change, std::nullopt));
          return false;
        case Verdict::Undecided:
          // Someone else changed the values since: whether the noted modification was made is not
          // known, so the change is taken as its recorded state says, and the note stays for an
          // execution that can tell. A change its state does not select is left as it is; a
          // selected one meets those values as any change does (as a conflict, never overwriting them).
          if (!selects(mode_, change.state)) return false;
          keep_earlier_note = true;
          break;
      }
    }
    const Decision decision = decide(current, change, mode_);
    if (!decision.modification) {
      return finish(changes, i, carry_out(provider_, change, decision, states_),
                    keep_earlier_note ? change.sent : std::nullopt, keep_earlier_note);
    }
    const SentNote wanted{mode_, decision.target_added_if_made, executed_by_};
    if (!own_note || change.sent != wanted) {
      // The rare case: the note in the row is not this modification's (the new value turned out to
      // be there in another case, or an earlier execution's note is replaced).
      VEXA_CHECK(set_note(change, wanted));
      own_note = true;
      keep_earlier_note = false;
      if (round < kRereads) continue;
    }
    const Executed executed = carry_out(provider_, change, decision, states_);
    return finish(changes, i, executed, executed.unknown ? std::optional<SentNote>(wanted) : std::nullopt);
  }
}

}  // namespace

Result<Run> execute_changes(const ExecutorContext& context, std::int64_t run_id, std::vector<RunChange> changes,
                            RunAction mode) {
  if (changes.size() > std::numeric_limits<std::uint32_t>::max()) std::abort();  // counts are 32-bit everywhere
  const auto total = static_cast<std::uint32_t>(changes.size());
  const auto report = [&](std::uint32_t done) {
    if (context.progress) context.progress(RunProgress{run_id, mode, done, total});
  };

  report(0);
  {
    Execution execution(context, mode);
    bool own_note = false;
    for (std::uint32_t i = 0; i < total; ++i) {
      VEXA_TRY(own_note, execution.step(changes, i, own_note));
      report(i + 1);
    }
  }

  // The last hold of the db lock: stamp the end of this pass and read the run back.
  return context.database.with_lock([&](Database& db) -> Result<Run> {
    VEXA_TRY(Statement finish, db.prepare("UPDATE runs SET finished_at = ?2 WHERE id = ?1"));
    VEXA_CHECK(finish.bind(1, run_id));
    VEXA_CHECK(finish.bind(2, std::string_view(now_rfc3339())));
    VEXA_CHECK(finish.run());
    return get_run(db, run_id);
  });
}

std::vector<RunChange> select_changes(std::vector<RunChange> all, RunAction mode) {
  // A noted change goes to every execution, which settles it on the values it reads and then
  // decides whether to carry it out.
  std::erase_if(all, [mode](const RunChange& c) { return !c.sent && !selects(mode, c.state); });
  if (mode == RunAction::Rollback) std::ranges::reverse(all);
  return all;
}

}  // namespace vexa::core::changes
