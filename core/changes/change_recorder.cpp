#include "core/changes/change_recorder.hpp"

#include <fmt/format.h>

#include "core/changes/runs_store.hpp"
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
  explicit ResetOnExit(std::initializer_list<Statement*> statements) : statements_(statements) {}
  ResetOnExit(const ResetOnExit&) = delete;
  ResetOnExit& operator=(const ResetOnExit&) = delete;
  ~ResetOnExit() {
    for (Statement* statement : statements_) statement->reset();
  }

 private:
  std::vector<Statement*> statements_;
};

std::optional<std::string> action_text(const std::optional<SentNote>& note) {
  if (!note) return std::nullopt;
  return std::string(run_action_text(note->action));
}

// Binds a note to three consecutive parameters (action, target_added, identity) and its values to
// `values_at`, NULL for none.
Result<void> bind_note(Statement& stmt, int first, int values_at, const std::optional<SentNote>& note) {
  if (!note) {
    VEXA_CHECK(stmt.bind_null(first));
    VEXA_CHECK(stmt.bind_null(first + 1));
    VEXA_CHECK(stmt.bind_null(first + 2));
    return stmt.bind_null(values_at);
  }
  VEXA_CHECK(stmt.bind(first, run_action_text(note->action)));
  VEXA_CHECK(stmt.bind(first + 1, std::int64_t{note->target_added ? 1 : 0}));
  VEXA_CHECK(stmt.bind(first + 2, note->executed_by));
  if (!note->values) return stmt.bind_null(values_at);
  return stmt.bind(values_at, std::string_view(note_values_json(*note->values)));
}

// Runs an UPDATE of one change row that carries its expectations in its WHERE clause. No row
// changed means another execution moved the change since this one read it.
WriteResult update_expected(Database& db, Statement& update, const RunChange& change) {
  VEXA_CHECK(update.run());
  if (db.changes() == 1) return {};
  return std::unexpected(WriteFailure(
      CoreError::storage(
          fmt::format("change #{} of run #{} was changed by another execution meanwhile", change.id, change.run_id)),
      true));
}

// The order of a note being written: one above every note so far, read through the index of
// sent_order. Orders are never given twice (a cleared note keeps its order), so a read of the
// directory can tell by its marks whether a note was written after it began.
constexpr std::string_view kNextSentOrder = "(SELECT COALESCE(MAX(sent_order), 0) + 1 FROM run_changes)";

}  // namespace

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
  return AuditResult::Failed;
}

Result<ChangeRecorder> ChangeRecorder::prepare(storage::Database& db) {
  // `sent_action IS ?10` matches NULL to NULL: the row must hold exactly the note the execution
  // expects, none included. A note written here takes a new order, unless it is the earlier note
  // kept as it stands (?11): a modification may have gone out after the row's note was written
  // (an outcome the directory could not tell, or a found change that this execution goes on
  // with), so a read that began in between may lack it as well.
  VEXA_TRY(Statement update,
           db.prepare(fmt::format("UPDATE run_changes SET state = ?2, target_added = ?3, message = ?4, updated_at = ?5, "
                                  "sent_action = ?6, sent_target_added = ?7, sent_executed_by = ?8, sent_values = ?12, "
                                  "sent_order = CASE WHEN ?6 IS NULL OR ?11 THEN sent_order ELSE {} END "
                                  "WHERE id = ?1 AND state = ?9 AND sent_action IS ?10",
                                  kNextSentOrder)));
  VEXA_TRY(Statement insert,
           db.prepare("INSERT INTO audit_log (run_id, change_id, ts, action, executed_by, user_dn, display_name, "
                      "attribute, before_value, after_value, group_id, result, message, target_added) "
                      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)"));
  VEXA_TRY(Statement note,
           db.prepare(fmt::format("UPDATE run_changes SET sent_action = ?2, sent_target_added = ?3, "
                                  "sent_executed_by = ?4, sent_values = ?7, sent_order = {} "
                                  "WHERE id = ?1 AND state = ?5 AND sent_action IS ?6",
                                  kNextSentOrder)));
  VEXA_TRY(Statement clear,
           db.prepare("UPDATE run_changes SET sent_action = NULL, sent_target_added = NULL, sent_executed_by = NULL, "
                      "sent_values = NULL WHERE id = ?1 AND state = ?2 AND sent_action IS ?3"));
  return ChangeRecorder(std::move(update), std::move(insert), std::move(note), std::move(clear));
}

WriteResult ChangeRecorder::write_note(Database& db, const RunChange& change, const std::optional<SentNote>& note) {
  if (!note) {
    VEXA_CHECK(clear_.bind(1, change.id));
    VEXA_CHECK(clear_.bind(2, change_state_text(change.state)));
    VEXA_CHECK(clear_.bind(3, action_text(change.sent)));
    return update_expected(db, clear_, change);
  }
  VEXA_CHECK(note_.bind(1, change.id));
  VEXA_CHECK(bind_note(note_, 2, 7, note));
  VEXA_CHECK(note_.bind(5, change_state_text(change.state)));
  VEXA_CHECK(note_.bind(6, action_text(change.sent)));
  return update_expected(db, note_, change);
}

WriteResult ChangeRecorder::note(storage::Database& db, const RunChange& change, const std::optional<SentNote>& note) {
  VEXA_TRY(storage::Transaction tx, storage::Transaction::begin(db));
  const ResetOnExit reset{&note_, &clear_};
  VEXA_CHECK(write_note(db, change, note));
  note_.reset();
  clear_.reset();
  return tx.commit();
}

WriteResult ChangeRecorder::record(storage::Database& db, const Recording& recording,
                                   const std::optional<NextNote>& next) {
  const RunChange& change = recording.change;
  const ChangeOutcome& outcome = recording.outcome;
  // Declared before the guard, so the guard resets the statements before a failed transaction
  // rolls back.
  VEXA_TRY(storage::Transaction tx, storage::Transaction::begin(db));
  const ResetOnExit reset{&update_, &insert_, &note_, &clear_};

  VEXA_CHECK(update_.bind(1, change.id));
  VEXA_CHECK(update_.bind(2, change_state_text(outcome.state)));
  VEXA_CHECK(update_.bind(3, std::int64_t{outcome.target_added ? 1 : 0}));
  VEXA_CHECK(update_.bind(4, outcome.message));
  VEXA_CHECK(update_.bind(5, std::string_view(now_rfc3339())));
  VEXA_CHECK(bind_note(update_, 6, 12, recording.note_after));
  VEXA_CHECK(update_.bind(9, change_state_text(change.state)));
  VEXA_CHECK(update_.bind(10, action_text(change.sent)));
  VEXA_CHECK(update_.bind(11, std::int64_t{recording.keeps_earlier_note ? 1 : 0}));
  VEXA_CHECK(update_expected(db, update_, change));

  const bool rollback = recording.action == RunAction::Rollback;
  VEXA_CHECK(insert_.bind(1, change.run_id));
  VEXA_CHECK(insert_.bind(2, change.id));
  VEXA_CHECK(insert_.bind(3, std::string_view(now_rfc3339())));
  VEXA_CHECK(insert_.bind(4, run_action_text(recording.action)));
  VEXA_CHECK(insert_.bind(5, recording.executed_by));
  VEXA_CHECK(insert_.bind(6, std::string_view(change.user_dn)));
  VEXA_CHECK(insert_.bind(7, std::string_view(change.display_name)));
  VEXA_CHECK(insert_.bind(8, std::string_view(change.attribute)));
  VEXA_CHECK(insert_.bind(9, std::string_view(rollback ? change.new_value : change.old_value)));
  VEXA_CHECK(insert_.bind(10, std::string_view(rollback ? change.old_value : change.new_value)));
  VEXA_CHECK(insert_.bind(11, std::string_view(change.group_id)));
  VEXA_CHECK(insert_.bind(12, audit_result_text(audit_result_of(outcome.state))));
  VEXA_CHECK(insert_.bind(13, outcome.message));
  VEXA_CHECK(insert_.bind(14, std::int64_t{outcome.target_added ? 1 : 0}));
  VEXA_CHECK(insert_.run());

  if (next) VEXA_CHECK(write_note(db, next->change, next->note));

  update_.reset();
  insert_.reset();
  note_.reset();
  return tx.commit();
}

}  // namespace vexa::core::changes
