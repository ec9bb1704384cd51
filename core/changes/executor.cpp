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
Modification noted_modification(const RunChange& change) {
  if (change.sent_action == RunAction::Rollback) {
    return {change.target_added ? std::optional<std::string_view>(change.new_value) : std::nullopt,
            change.old_value};
  }
  return {change.old_value,
          change.sent_target_added ? std::optional<std::string_view>(change.new_value) : std::nullopt};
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
  if (after && in_effect(*after, m)) {
    return {{states.made, decision.target_added_if_made,
             fmt::format("The directory reported a failure ({}), but the change is in effect.", text)},
            m};
  }
  const bool nothing_changed = after ? untouched(*after, m) : after.error().kind() == CoreError::Kind::NotFound;
  if (nothing_changed) return {{states.failed, decision.target_added_if_not, text}, std::nullopt};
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
Decision decide_forward(ad::DirectoryProvider& provider, const RunChange& change) {
  const ModeStates& states = kForwardStates;
  const Result<std::vector<std::string>> current = provider.read_values(change.user_dn, change.attribute);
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
Decision decide_rollback(ad::DirectoryProvider& provider, const RunChange& change) {
  const ModeStates& states = kRollbackStates;
  const bool target_added = change.target_added;
  const Result<std::vector<std::string>> current = provider.read_values(change.user_dn, change.attribute);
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

Decision decide(ad::DirectoryProvider& provider, const RunChange& change, RunAction mode) {
  return mode == RunAction::Rollback ? decide_rollback(provider, change) : decide_forward(provider, change);
}

// The change's modification is in the directory but its new state could not be stored. Undo it,
// so that the stored state stays true and a later redo makes the change again, instead of finding
// this run's own work and taking it for someone else's edit. Its note stays in the database
// either way, so the next execution settles whatever the directory then holds. Returns the error
// to report.
CoreError undo_unrecorded(ad::DirectoryProvider& provider, const RunChange& change, const Executed& executed,
                          CoreError error) {
  if (!executed.made) return error;
  const ad::ModifyOutcome undone =
      provider.modify(change.user_dn, change.attribute, executed.made->add, executed.made->remove);
  if (undone.is_applied()) return error;
  return CoreError::storage(fmt::format("{}. The change of {} on {} is in the directory but could not be recorded.",
                                        error.text(), change.attribute, change.user_dn));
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
  Result<void> write(Work&& work) {
    return database_.with_lock([&](Database& db) -> Result<void> {
      if (!recorder_) {
        auto prepared = ChangeRecorder::prepare(db);
        if (!prepared) return std::unexpected(std::move(prepared).error());
        recorder_.emplace(std::move(*prepared));
      }
      Result<void> ok = work(db, *recorder_);
      if (!ok) recorder_.reset();
      return ok;
    });
  }

 private:
  const DatabaseAccess& database_;
  std::optional<ChangeRecorder> recorder_;
};

}  // namespace

Result<Run> execute_changes(const ExecutorContext& context, std::int64_t run_id, std::vector<RunChange> changes,
                            RunAction mode) {
  ad::DirectoryProvider& provider = *context.provider;
  const ModeStates& states = states_of(mode);
  const std::string executed_by = provider.connection().authenticated_as;
  if (changes.size() > std::numeric_limits<std::uint32_t>::max()) std::abort();  // counts are 32-bit everywhere
  const auto total = static_cast<std::uint32_t>(changes.size());
  const auto report = [&](std::uint32_t done) {
    if (context.progress) context.progress(RunProgress{run_id, mode, done, total});
  };

  report(0);
  {
    Recorder recorder(context.database);
    // The decision for the change to execute next, made while the one before was in flight.
    std::optional<Decision> ahead;
    for (std::uint32_t i = 0; i < total; ++i) {
      RunChange& change = changes[i];
      // The directory is read and modified without any lock held.
      const Decision decision = ahead ? std::move(*ahead) : decide(provider, change, mode);
      ahead.reset();
      // Over a connection that the provider has ended, every change would only fail: the execution
      // stops, and this change and the rest keep their states. Nothing was sent for this one.
      if (const auto lost = ad::lost_connection_text(provider)) {
        return std::unexpected(connection_lost(*lost, mode, i, total));
      }
      // Every modification is noted in the database before it is sent (the note of each change
      // after the first goes in with the record of the one before it).
      if (decision.modification && !change.sent_action) {
        const SentNote note{mode, decision.target_added_if_made};
        VEXA_CHECK(recorder.write([&](Database& db, ChangeRecorder& r) { return r.note(db, change, note); }));
        change.sent_action = note.action;
        change.sent_target_added = note.target_added;
      }
      const Executed executed = carry_out(provider, change, decision, states);

      std::optional<NextNote> next;
      if (i + 1 < total) {
        ahead = decide(provider, changes[i + 1], mode);
        if (ahead->modification) next.emplace(NextNote{changes[i + 1], {mode, ahead->target_added_if_made}});
      }
      // One hold of the db lock and one transaction for this change, its audit entry and the next
      // change's note.
      const Recording recording{change, executed.outcome, mode, executed.unknown};
      Result<void> recorded =
          recorder.write([&](Database& db, ChangeRecorder& r) { return r.record(db, recording, executed_by, next); });
      if (!recorded) return std::unexpected(undo_unrecorded(provider, change, executed, std::move(recorded).error()));
      if (next) {
        changes[i + 1].sent_action = next->note.action;
        changes[i + 1].sent_target_added = next->note.target_added;
      }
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
  const auto selected = [mode](ChangeState state) {
    using enum ChangeState;
    switch (mode) {
      case RunAction::Apply: return state == Pending;
      case RunAction::Rollback: return state == Applied || state == RollbackConflict || state == RollbackFailed;
      case RunAction::Redo: return state == Pending || state == Conflict || state == Failed || state == RolledBack;
    }
    return false;
  };
  std::erase_if(all, [&](const RunChange& c) { return c.sent_action || !selected(c.state); });
  if (mode == RunAction::Rollback) std::ranges::reverse(all);
  return all;
}

Result<void> settle_sent_changes(const ExecutorContext& context, std::vector<RunChange>& changes) {
  ad::DirectoryProvider& provider = *context.provider;
  const std::string executed_by = provider.connection().authenticated_as;
  Recorder recorder(context.database);
  for (RunChange& change : changes) {
    if (!change.sent_action) continue;
    const RunAction action = *change.sent_action;
    const Modification m = noted_modification(change);
    const Result<std::vector<std::string>> values = provider.read_values(change.user_dn, change.attribute);
    // A directory that cannot be read now leaves the note for a later execution; an object that
    // is gone holds no modification of this run.
    if (!values && values.error().kind() != CoreError::Kind::NotFound) continue;
    if (values && in_effect(*values, m)) {
      const Recording recording{
          change,
          {states_of(action).made, change.sent_target_added,
           "The change was found in effect in the directory: its earlier execution ended before the outcome was "
           "recorded."},
          action,
          false};
      VEXA_CHECK(recorder.write([&](Database& db, ChangeRecorder& r) { return r.record(db, recording, executed_by); }));
      change.state = recording.outcome.state;
      change.target_added = recording.outcome.target_added;
      change.message = recording.outcome.message;
    } else {
      // Not in effect: the change is as its state says. Values that are neither as before nor as
      // after were changed by someone else since; the next execution meets them as a conflict.
      VEXA_CHECK(recorder.write([&](Database& db, ChangeRecorder& r) { return r.clear_note(db, change); }));
    }
    change.sent_action.reset();
    change.sent_target_added = false;
  }
  return {};
}

}  // namespace vexa::core::changes
