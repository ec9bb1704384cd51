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

// The one request a change makes of the directory. The texts point into the change.
struct Modification {
  std::optional<std::string_view> remove;
  std::optional<std::string_view> add;
};

struct Executed {
  ChangeOutcome outcome;
  // The modification that is in effect in the directory because of this execution; none when
  // nothing was changed or whether anything was is unknown.
  std::optional<Modification> made;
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

// A modification the directory answered with Failed. A failure that came after the request was
// sent (a time-out, a dropped connection) leaves it open whether the directory applied it, so the
// values are read once more: a change that is in effect is recorded as made (otherwise a rollback
// would never undo it), one that is not is a plain failure, and one that cannot be told is a
// failure whose message says that the directory may have applied it.
Executed settle_failure(ad::DirectoryProvider& provider, const RunChange& change, const Modification& m,
                        const ModeStates& states, bool target_added_if_made, bool target_added_if_not,
                        const std::string& text) {
  const Result<std::vector<std::string>> after = provider.read_values(change.user_dn, change.attribute);
  if (after && in_effect(*after, m)) {
    return {{states.made, target_added_if_made,
             fmt::format("The directory reported a failure ({}), but the change is in effect.", text)},
            m};
  }
  const bool nothing_changed = after ? untouched(*after, m) : after.error().kind() == CoreError::Kind::NotFound;
  if (nothing_changed) return {{states.failed, target_added_if_not, text}, std::nullopt};
  return {{states.failed, target_added_if_not,
           fmt::format("{}. The outcome is unknown: the directory may have applied this change.", text)},
          std::nullopt};
}

Executed modify(ad::DirectoryProvider& provider, const RunChange& change, const Modification& m,
                const ModeStates& states, bool target_added_if_made, bool target_added_if_not) {
  const ad::ModifyOutcome answer = provider.modify(change.user_dn, change.attribute, m.remove, m.add);
  switch (answer.kind()) {
    case ad::ModifyOutcome::Kind::Applied: return {{states.made, target_added_if_made, std::nullopt}, m};
    case ad::ModifyOutcome::Kind::Conflict:
      return {{states.conflict, target_added_if_not, answer.message()}, std::nullopt};
    case ad::ModifyOutcome::Kind::Failed:
      return settle_failure(provider, change, m, states, target_added_if_made, target_added_if_not, answer.message());
  }
  std::abort();
}

// Apply and redo: old must still be there exactly; the new value is added unless it is already
// there in another case, so that no value is held twice.
Executed apply_change(ad::DirectoryProvider& provider, const RunChange& change) {
  const ModeStates& states = kForwardStates;
  const Result<std::vector<std::string>> current = provider.read_values(change.user_dn, change.attribute);
  if (!current) return {{states.failed, false, fmt_core_error(current.error())}, std::nullopt};
  if (!holds(*current, change.old_value)) {
    return {{states.conflict, false,
             fmt::format("Expected '{}', current: {}. The value was changed outside this normalization run.",
                         change.old_value, format_value_list(*current))},
            std::nullopt};
  }
  const bool add_new = !holds_other_case(*current, change.old_value, change.new_value);
  const Modification m{change.old_value, add_new ? std::optional<std::string_view>(change.new_value) : std::nullopt};
  return modify(provider, change, m, states, add_new, false);
}

// Rollback: the new value must still be there exactly and the old one must not have come back in
// any case; the new value is taken away only when this run added it. targetAdded keeps its
// stored value in every outcome.
Executed roll_back_change(ad::DirectoryProvider& provider, const RunChange& change) {
  const ModeStates& states = kRollbackStates;
  const bool target_added = change.target_added;
  const Result<std::vector<std::string>> current = provider.read_values(change.user_dn, change.attribute);
  if (!current) return {{states.failed, target_added, fmt_core_error(current.error())}, std::nullopt};
  if (!holds(*current, change.new_value)) {
    return {{states.conflict, target_added,
             fmt::format("Expected '{}', current: {}. The value was changed after this run.", change.new_value,
                         format_value_list(*current))},
            std::nullopt};
  }
  if (holds_other_case(*current, change.new_value, change.old_value)) {
    return {{states.conflict, target_added, fmt::format("'{}' already exists again on this object.", change.old_value)},
            std::nullopt};
  }
  const Modification m{target_added ? std::optional<std::string_view>(change.new_value) : std::nullopt,
                       change.old_value};
  return modify(provider, change, m, states, target_added, target_added);
}

// The change's modification is in the directory but its new state could not be stored. Undo it,
// so that the stored state stays true and a later redo makes the change again, instead of finding
// this run's own work and taking it for someone else's edit. Returns the error to report.
CoreError undo_unrecorded(ad::DirectoryProvider& provider, const RunChange& change, const Executed& executed,
                          CoreError error) {
  if (!executed.made) return error;
  const ad::ModifyOutcome undone =
      provider.modify(change.user_dn, change.attribute, executed.made->add, executed.made->remove);
  if (undone.is_applied()) return error;
  return CoreError::storage(fmt::format("{}. The change of {} on {} is in the directory but could not be recorded.",
                                        error.text(), change.attribute, change.user_dn));
}

}  // namespace

Result<Run> execute_changes(const ExecutorContext& context, std::int64_t run_id, std::vector<RunChange> changes,
                            RunAction mode) {
  ad::DirectoryProvider& provider = *context.provider;
  const std::string executed_by = provider.connection().authenticated_as;
  if (changes.size() > std::numeric_limits<std::uint32_t>::max()) std::abort();  // counts are 32-bit everywhere
  const auto total = static_cast<std::uint32_t>(changes.size());
  const auto report = [&](std::uint32_t done) {
    if (context.progress) context.progress(RunProgress{run_id, mode, done, total});
  };

  report(0);
  // Prepared at the first recording and reused; touched and destroyed only under the db lock.
  std::optional<ChangeRecorder> recorder;
  for (std::uint32_t i = 0; i < total; ++i) {
    const RunChange& change = changes[i];
    // The directory is read and modified without any lock held.
    const Executed executed =
        mode == RunAction::Rollback ? roll_back_change(provider, change) : apply_change(provider, change);

    // One hold of the db lock and one transaction for this change and its audit entry.
    Result<void> recorded = context.database.with_lock([&](Database& db) -> Result<void> {
      if (!recorder) {
        auto prepared = ChangeRecorder::prepare(db);
        if (!prepared) return std::unexpected(std::move(prepared).error());
        recorder.emplace(std::move(*prepared));
      }
      Result<void> ok = recorder->record(db, change, executed.outcome, mode, executed_by);
      if (!ok) recorder.reset();
      return ok;
    });
    if (!recorded) return std::unexpected(undo_unrecorded(provider, change, executed, std::move(recorded).error()));
    report(i + 1);
  }

  // The last hold of the db lock: stamp the end of this pass and read the run back.
  return context.database.with_lock([&](Database& db) -> Result<Run> {
    recorder.reset();
    VEXA_TRY(Statement finish, db.prepare("UPDATE runs SET finished_at = ?2 WHERE id = ?1"));
    VEXA_CHECK(finish.bind(1, run_id));
    VEXA_CHECK(finish.bind(2, std::string_view(now_rfc3339())));
    VEXA_CHECK(finish.run());
    return get_run(db, run_id);
  });
}

}  // namespace vexa::core::changes
