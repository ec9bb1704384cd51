#pragma once
// ChangeRecorder: the executor's one write of an executed change: its new state with its audit
// entry, and the close of the send it settles, in one transaction; and its read of the audit
// trail that an undo weighs.
//
// The write moves the row only from the state the execution read: a row that another execution
// changed meanwhile is not touched, and the write fails with row_moved set instead, so that no
// change is ever recorded twice. The statements are prepared once per execution and reused. They
// belong to the connection they were prepared on: the caller uses and destroys a recorder only
// while it holds the database lock, and destroys it before the connection.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/changes/decisions.hpp"
#include "core/changes/run_records.hpp"
#include "core/changes/send_journal.hpp"
#include "core/model/core_error.hpp"
#include "core/storage/sqlite.hpp"

namespace vexa::core::changes {

// success for applied and rolledBack, conflict for conflict and rollbackConflict, failed for the
// rest (pending included, which no execution produces).
AuditResult audit_result_of(ChangeState state);

// One outcome to record.
struct Recording {
  // The change as the execution read it: its state is what the row must still hold.
  const RunChange& change;
  ChangeOutcome outcome;
  // The action and the identity the audit entry names.
  RunAction action = RunAction::Apply;
  std::string_view executed_by;
  // The sends this recording settles, closed with it: the one it found in effect, or the one it
  // made and knows the outcome of, and earlier ones of the change that its new modification
  // supersedes. A send whose outcome nobody can tell yet stays open.
  std::vector<std::int64_t> closes;
  // A send that stays open because nobody can tell what became of it, taken up again under a new
  // id: a read of the directory that began while it was on its way may lack it as well.
  const Send* reopens = nullptr;
};

// A write that stored nothing: the Storage error, and whether the row no longer held the state the
// execution read (another execution moved it meanwhile), as opposed to a failure of the database.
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

  // Updates the change's row (state, targetAdded, message, now), appends its audit entry (the
  // change's values as before and after: old then new, new then old for a rollback) and closes the
  // send it settles, in one deferred transaction: on any failure nothing is stored.
  WriteResult record(storage::Database& db, const Recording& recording);

  // The program's successes on `change`'s object and attribute, oldest first, as Claims replays
  // them: those of its run, and those of every run made on `directory_id` (none when empty).
  Result<std::vector<Claims::Success>> successes_on(const RunChange& change, std::string_view directory_id);

  // The journal of this execution's sends, on the same connection.
  SendJournal& journal() { return journal_; }
  // The new id of the send that the last recording took up again.
  std::int64_t reopened_id() const { return reopened_id_; }

 private:
  ChangeRecorder(storage::Statement update, storage::Statement insert, storage::Statement successes, SendJournal journal)
      : update_(std::move(update)),
        insert_(std::move(insert)),
        successes_(std::move(successes)),
        journal_(std::move(journal)) {}

  storage::Statement update_;
  storage::Statement insert_;
  storage::Statement successes_;
  SendJournal journal_;
  std::int64_t reopened_id_ = 0;
};

}  // namespace vexa::core::changes
