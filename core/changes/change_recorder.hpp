#pragma once
// ChangeRecorder: the executor's writes to a run change: the note of a modification about to be
// sent, and the recorded outcome with its audit entry.
//
// Every write moves the row only from the state the execution read (and from the note it expects):
// a row that another execution changed meanwhile is not touched, and the write fails with Storage
// instead, so that no change is ever recorded twice. The statements are prepared once per
// execution and reused. They belong to the connection they were prepared on: the caller uses and
// destroys a recorder only while it holds the database lock, and destroys it before the
// connection.

#include <optional>
#include <string>
#include <string_view>

#include "core/changes/run_records.hpp"
#include "core/model/core_error.hpp"
#include "core/storage/sqlite.hpp"

namespace vexa::core::changes {

// What one execution made of one change.
struct ChangeOutcome {
  ChangeState state = ChangeState::Pending;
  bool target_added = false;
  std::optional<std::string> message;

  bool operator==(const ChangeOutcome&) const = default;
};

// success for applied and rolledBack, conflict for conflict and rollbackConflict, failed for the
// rest (pending included, which no execution produces).
AuditResult audit_result_of(ChangeState state);

// A modification noted in a change's row before it is sent: the action sending it and the
// target_added the change has once it is in effect.
struct SentNote {
  RunAction action = RunAction::Apply;
  bool target_added = false;

  bool operator==(const SentNote&) const = default;
};

// One outcome to record.
struct Recording {
  // The change as the execution read it: its state and its note are what the row must still hold.
  const RunChange& change;
  ChangeOutcome outcome;
  // The action the audit entry names.
  RunAction action = RunAction::Apply;
  // Whether the change's note stays: the modification was sent and whether it took effect is not
  // known, so the next execution settles it. Otherwise the note is cleared.
  bool keep_note = false;
};

// The note to write together with a recording: the next change's modification, decided while the
// current one was in flight, so that one transaction serves both.
struct NextNote {
  const RunChange& change;
  SentNote note;
};

class ChangeRecorder {
 public:
  static Result<ChangeRecorder> prepare(storage::Database& db);

  // Notes, in a transaction of its own, that `note`'s modification of `change` is about to be
  // sent. The row must hold the change's state and no note.
  Result<void> note(storage::Database& db, const RunChange& change, const SentNote& note);

  // Updates the change's row (state, targetAdded, message, now, the note) and appends its audit
  // entry, with the change's values as before and after (old then new; new then old for a
  // rollback), and writes `next` when given, in one deferred transaction: on any failure nothing
  // is stored and the error is Storage.
  Result<void> record(storage::Database& db, const Recording& recording, std::string_view executed_by,
                      const std::optional<NextNote>& next = std::nullopt);

  // Clears the change's note without recording an outcome: its modification is known not to be
  // in effect, so the change is as its state says.
  Result<void> clear_note(storage::Database& db, const RunChange& change);

 private:
  ChangeRecorder(storage::Statement update, storage::Statement insert, storage::Statement note,
                 storage::Statement clear)
      : update_(std::move(update)), insert_(std::move(insert)), note_(std::move(note)), clear_(std::move(clear)) {}

  Result<void> write_note(const RunChange& change, const SentNote& note);

  storage::Statement update_;
  storage::Statement insert_;
  storage::Statement note_;
  storage::Statement clear_;
};

}  // namespace vexa::core::changes
