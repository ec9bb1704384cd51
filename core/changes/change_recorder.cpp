/*
 * Records the result of applying or rolling back one run change. prepare compiles three statements
 * and a SendJournal once. record then works within one transaction: it moves the change's row from
 * the state the caller read to the outcome's state, appends an audit entry, and closes or reopens
 * send-journal entries before committing. successes_on reads the successful audit entries for the
 * change's user and attribute, either in its run or in every run of a directory, as
 * Claims::Success records. Each statement is reset on every way out, so none stays mid-step.
 */
#include "core/changes/change_recorder.hpp"

#include <fmt/format.h>

#include "core/model/ids.hpp"
#include "core/model/try.hpp"

namespace vexa::core::changes {
namespace {

using storage::Database;
using storage::Statement;

// Resets the statements when a write ends, whichever way, so that none is left mid-step when the
// transaction commits or rolls back.
class ResetOnExit {
 public:
  // Holds only the statements' addresses, so every statement must outlive the guard.
  explicit ResetOnExit(std::initializer_list<Statement*> statements) : statements_(statements) {}
  ResetOnExit(const ResetOnExit&) = delete;
  ResetOnExit& operator=(const ResetOnExit&) = delete;
  ~ResetOnExit() {
    for (Statement* statement : statements_) statement->reset();
  }

 private:
  std::vector<Statement*> statements_;
};

}  // namespace

// A finished apply or rollback is a success, either kind of conflict is a conflict, and pending or
// any failure counts as failed.
AuditResult audit_result_of(ChangeState state) {
  switch (state) {
    case ChangeState::Applied:
    case ChangeState::RolledBack: return AuditResult::Success;
    case ChangeState::Conflict:
    case ChangeState::RollbackConflict: return AuditResult::Conflict;
    case ChangeState::Pending:
    case ChangeState::Failed:
    case ChangeState::RollbackFailed: return AuditResult::Failed;
  }
  // Reached only for a value outside the enumerators, which is recorded as failed.
  return AuditResult::Failed;
}

Result<ChangeRecorder> ChangeRecorder::prepare(storage::Database& db) {
  // The ?6 condition makes the update a compare-and-set on the state the caller read; record
  // checks the outcome through the changed-row count.
  VEXA_TRY(Statement update,
           db.prepare("UPDATE run_changes SET state = ?2, target_added = ?3, message = ?4, updated_at = ?5 "
                      "WHERE id = ?1 AND state = ?6"));
  VEXA_TRY(Statement insert,
           db.prepare("INSERT INTO audit_log (run_id, change_id, ts, action, executed_by, user_dn, display_name, "
                      "attribute, before_value, after_value, group_id, result, message, target_added) "
                      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)"));
  // An audit entry names the change's values as before and after (new then old for a rollback);
  // entries of an earlier version have no targetAdded of their own and take the change's. The
  // index audit_log_successes holds every column read here, so no entry's row is visited.
  VEXA_TRY(Statement successes,
           db.prepare("SELECT change_id, action, "
                      "CASE WHEN action = 'rollback' THEN after_value ELSE before_value END, "
                      "CASE WHEN action = 'rollback' THEN before_value ELSE after_value END, "
                      "COALESCE(target_added, (SELECT c.target_added FROM run_changes c WHERE c.id = change_id)) "
                      "FROM audit_log WHERE user_dn = ?1 AND attribute = ?2 AND result = 'success' "
                      "AND (run_id = ?3 OR (?4 <> '' AND run_id IN (SELECT id FROM runs WHERE directory_id = ?4))) "
                      "ORDER BY id"));
  VEXA_TRY(SendJournal journal, SendJournal::prepare(db));
  return ChangeRecorder(std::move(update), std::move(insert), std::move(successes), std::move(journal));
}

Result<std::vector<Claims::Success>> ChangeRecorder::successes_on(const RunChange& change,
                                                                  std::string_view directory_id) {
  // Resets the query even when a bind, step or column read fails partway through.
  const ResetOnExit reset{&successes_};
  VEXA_CHECK(successes_.bind(1, std::string_view(change.user_dn)));
  VEXA_CHECK(successes_.bind(2, std::string_view(change.attribute)));
  VEXA_CHECK(successes_.bind(3, change.run_id));
  // An empty directory id limits the match to the change's own run, because the query requires ?4
  // <> '' before looking at other runs.
  VEXA_CHECK(successes_.bind(4, directory_id));
  std::vector<Claims::Success> out;
  for (;;) {
    VEXA_TRY(const bool row, successes_.step());
    if (!row) break;
    Claims::Success e;
    VEXA_TRY(e.change_id, successes_.integer(0));
    VEXA_TRY(const std::string action, successes_.text(1));
    VEXA_TRY(e.old_value, successes_.text(2));
    VEXA_TRY(e.new_value, successes_.text(3));
    VEXA_TRY(const std::int64_t added, successes_.integer(4));
    // Only the action text decides this; any action other than rollback counts as a forward
    // change.
    e.rollback = action == run_action_text(RunAction::Rollback);
    e.target_added = added != 0;
    out.push_back(std::move(e));
  }
  return out;
}

WriteResult ChangeRecorder::record(storage::Database& db, const Recording& recording) {
  const RunChange& change = recording.change;
  const ChangeOutcome& outcome = recording.outcome;
  // Declared before the guard, so the guard resets the statements before a failed transaction
  // rolls back.
  VEXA_TRY(storage::Transaction tx, storage::Transaction::begin(db));
  const ResetOnExit reset{&update_, &insert_};

  VEXA_CHECK(update_.bind(1, change.id));
  VEXA_CHECK(update_.bind(2, change_state_text(outcome.state)));
  VEXA_CHECK(update_.bind(3, std::int64_t{outcome.target_added ? 1 : 0}));
  VEXA_CHECK(update_.bind(4, outcome.message));
  VEXA_CHECK(update_.bind(5, std::string_view(now_rfc3339())));
  VEXA_CHECK(update_.bind(6, change_state_text(change.state)));
  VEXA_CHECK(update_.run());
  // No changed row means the row no longer holds change.state, so another execution wrote it
  // first; returning here writes no audit entry and no journal change.
  if (db.changes() != 1) {
    return std::unexpected(WriteFailure(
        CoreError::storage(
            fmt::format("change #{} of run #{} was changed by another execution meanwhile", change.id, change.run_id)),
        true));
  }

  const bool rollback = recording.action == RunAction::Rollback;
  VEXA_CHECK(insert_.bind(1, change.run_id));
  VEXA_CHECK(insert_.bind(2, change.id));
  VEXA_CHECK(insert_.bind(3, std::string_view(now_rfc3339())));
  VEXA_CHECK(insert_.bind(4, run_action_text(recording.action)));
  VEXA_CHECK(insert_.bind(5, recording.executed_by));
  VEXA_CHECK(insert_.bind(6, std::string_view(change.user_dn)));
  VEXA_CHECK(insert_.bind(7, std::string_view(change.display_name)));
  VEXA_CHECK(insert_.bind(8, std::string_view(change.attribute)));
  // A rollback records the change's new value as before and its old value as after, so the audit
  // entry reads in the direction the directory moved.
  VEXA_CHECK(insert_.bind(9, std::string_view(rollback ? change.new_value : change.old_value)));
  VEXA_CHECK(insert_.bind(10, std::string_view(rollback ? change.old_value : change.new_value)));
  VEXA_CHECK(insert_.bind(11, std::string_view(change.group_id)));
  VEXA_CHECK(insert_.bind(12, audit_result_text(audit_result_of(outcome.state))));
  VEXA_CHECK(insert_.bind(13, outcome.message));
  VEXA_CHECK(insert_.bind(14, std::int64_t{outcome.target_added ? 1 : 0}));
  VEXA_CHECK(insert_.run());

  // Journal entries are closed in the same transaction, so they commit or roll back together with
  // the audit entry.
  for (const std::int64_t send_id : recording.closes) VEXA_CHECK(journal_.close(db, send_id));
  if (recording.reopens != nullptr) {
    // A reopened send is closed under its old id and appended afresh, and the new id is kept in
    // reopened_id_.
    VEXA_CHECK(journal_.close(db, recording.reopens->id));
    VEXA_TRY(reopened_id_, journal_.append(db, *recording.reopens));
  }

  // Reset here, before the commit, because the guard's destructor would run only after tx.commit()
  // in the return.
  update_.reset();
  insert_.reset();
  return tx.commit();
}

}  // namespace vexa::core::changes
