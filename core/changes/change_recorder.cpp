#include "core/changes/change_recorder.hpp"

#include "core/model/ids.hpp"
#include "core/model/try.hpp"

namespace vexa::core::changes {
namespace {

using storage::Statement;

// Resets the statements when a recording ends, whichever way, so that none is left mid-step when
// the transaction commits or rolls back.
class ResetOnExit {
 public:
  ResetOnExit(Statement& a, Statement& b) : a_(a), b_(b) {}
  ResetOnExit(const ResetOnExit&) = delete;
  ResetOnExit& operator=(const ResetOnExit&) = delete;
  ~ResetOnExit() {
    a_.reset();
    b_.reset();
  }

 private:
  Statement& a_;
  Statement& b_;
};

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
  VEXA_TRY(Statement update,
           db.prepare("UPDATE run_changes SET state = ?2, target_added = ?3, message = ?4, updated_at = ?5 WHERE id = ?1"));
  VEXA_TRY(Statement insert,
           db.prepare("INSERT INTO audit_log (run_id, change_id, ts, action, executed_by, user_dn, display_name, "
                      "attribute, before_value, after_value, group_id, result, message) "
                      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)"));
  return ChangeRecorder(std::move(update), std::move(insert));
}

Result<void> ChangeRecorder::record(storage::Database& db, const RunChange& change, const ChangeOutcome& outcome,
                                    RunAction mode, std::string_view executed_by) {
  // Declared before the guard, so the guard resets the statements before a failed transaction
  // rolls back.
  VEXA_TRY(storage::Transaction tx, storage::Transaction::begin(db));
  const ResetOnExit reset(update_, insert_);

  VEXA_CHECK(update_.bind(1, change.id));
  VEXA_CHECK(update_.bind(2, change_state_text(outcome.state)));
  VEXA_CHECK(update_.bind(3, std::int64_t{outcome.target_added ? 1 : 0}));
  VEXA_CHECK(update_.bind(4, outcome.message));
  VEXA_CHECK(update_.bind(5, std::string_view(now_rfc3339())));
  VEXA_CHECK(update_.run());

  const bool rollback = mode == RunAction::Rollback;
  VEXA_CHECK(insert_.bind(1, change.run_id));
  VEXA_CHECK(insert_.bind(2, change.id));
  VEXA_CHECK(insert_.bind(3, std::string_view(now_rfc3339())));
  VEXA_CHECK(insert_.bind(4, run_action_text(mode)));
  VEXA_CHECK(insert_.bind(5, executed_by));
  VEXA_CHECK(insert_.bind(6, std::string_view(change.user_dn)));
  VEXA_CHECK(insert_.bind(7, std::string_view(change.display_name)));
  VEXA_CHECK(insert_.bind(8, std::string_view(change.attribute)));
  VEXA_CHECK(insert_.bind(9, std::string_view(rollback ? change.new_value : change.old_value)));
  VEXA_CHECK(insert_.bind(10, std::string_view(rollback ? change.old_value : change.new_value)));
  VEXA_CHECK(insert_.bind(11, std::string_view(change.group_id)));
  VEXA_CHECK(insert_.bind(12, audit_result_text(audit_result_of(outcome.state))));
  VEXA_CHECK(insert_.bind(13, outcome.message));
  VEXA_CHECK(insert_.run());

  update_.reset();
  insert_.reset();
  return tx.commit();
}

}  // namespace vexa::core::changes
