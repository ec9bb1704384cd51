#pragma once
// ChangeRecorder: the executor's writes to a run change: the note of a modification about to be
// sent, and the recorded outcome with its audit entry.
//
// Every write moves the row only from the state the execution read (and from the note it expects):
// a row that another execution changed meanwhile is not touched, and the write fails with
// row_moved set instead, so that no change is ever recorded twice. The statements are prepared
// once per execution and reused. They belong to the connection they were prepared on: the caller
// uses and destroys a recorder only while it holds the database lock, and destroys it before the
// connection.

#include <expected>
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

// One outcome to record.
struct Recording {
  // The change as the execution read it: its state and its note are what the row must still hold.
  const RunChange& change;
  ChangeOutcome outcome;
  // The action and the identity the audit entry names.
  RunAction action = RunAction::Apply;
  std::string_view executed_by;
  // The note the row holds afterwards: none once the outcome is known; the note of a modification
  // whose effect the directory cannot tell yet, which the next execution settles.
  std::optional<SentNote> note_after;
  // `note_after` is the note the row holds, kept as it stands because nothing was sent for it now:
  // its place in the order of notes stays. Any other note takes a new place.
  bool keeps_earlier_note = false;
};

// The note to write together with a recording: the next change's modification, noted before its
// values are read so that one transaction serves both.
struct NextNote {
  const RunChange& change;
  SentNote note;
};

// A write that stored nothing: the Storage error, and whether a row no longer held the state and
// note the execution read (another execution moved it meanwhile), as opposed to a failure of the
// database itself.
struct WriteFailure {
  // Implicit, so that a plain Storage error of a step passes through as a failure of the database.
  WriteFailure(CoreError e, bool moved = false) : error(std::move(e)), row_moved(moved) {}  // NOLINT

  CoreError error;
  bool row_moved = false;
};
using WriteResult = std::expected<void, WriteFailure>;

class ChangeRecorder {
 public:
  static Result<ChangeRecorder> prepare(storage::Database& db);

  // Sets the change's note to `note`, or clears it when none, in a transaction of its own, in
  // place of whatever note the change holds as read. Neither moves updated_at: that is the time
  // of the change's last recorded execution, and a note records none.
  WriteResult note(storage::Database& db, const RunChange& change, const std::optional<SentNote>& note);

  // Updates the change's row (state, targetAdded, message, now, the note) and appends its audit
  // entry, with the change's values as before and after (old then new; new then old for a
  // rollback), and writes `next` when given, in one deferred transaction: on any failure nothing
  // is stored.
  WriteResult record(storage::Database& db, const Recording& recording,
                     const std::optional<NextNote>& next = std::nullopt);

 private:
  ChangeRecorder(storage::Statement update, storage::Statement insert, storage::Statement note,
                 storage::Statement clear)
      : update_(std::move(update)), insert_(std::move(insert)), note_(std::move(note)), clear_(std::move(clear)) {}

  WriteResult write_note(storage::Database& db, const RunChange& change, const std::optional<SentNote>& note);

  storage::Statement update_;
  storage::Statement insert_;
  storage::Statement note_;
  storage::Statement clear_;
};

}  // namespace vexa::core::changes
