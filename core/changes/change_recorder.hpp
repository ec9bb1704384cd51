#pragma once
// ChangeRecorder: stores one executed change, its new state and its audit entry, in one
// transaction.
//
// The two statements are prepared once per execution and reused for every change. They belong to
// the connection they were prepared on: the caller uses and destroys a recorder only while it
// holds the database lock, and destroys it before the connection.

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

class ChangeRecorder {
 public:
  static Result<ChangeRecorder> prepare(storage::Database& db);

  // Updates the change's row (state, targetAdded, message, now) and appends its audit entry, with
  // the change's values as before and after (old then new; new then old for a rollback), in one
  // deferred transaction: on any failure neither is stored and the error is Storage.
  Result<void> record(storage::Database& db, const RunChange& change, const ChangeOutcome& outcome, RunAction mode,
                      std::string_view executed_by);

 private:
  ChangeRecorder(storage::Statement update, storage::Statement insert)
      : update_(std::move(update)), insert_(std::move(insert)) {}

  storage::Statement update_;
  storage::Statement insert_;
};

}  // namespace vexa::core::changes
