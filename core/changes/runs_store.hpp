#pragma once
// Creating runs and reading runs, run changes and audit entries back.
//
// Every function takes the connection that the caller holds under AppState's db lock for the
// whole call. A run read by its id that does not exist is NotFound "run #ID"; every SQLite failure
// and every row that cannot be read is Storage. No function returns a partial list. The executor's
// updates of changes and audit entries live with the executor.

#include <cstdint>
#include <string_view>
#include <variant>
#include <vector>

#include "core/changes/run_records.hpp"
#include "core/model/core_error.hpp"
#include "core/storage/sqlite.hpp"

namespace vexa::core::changes {

// Writes the run (finish time NULL) and one pending change per entry of `run.changes`, in their
// order, in one transaction: on any failure nothing of the run remains. All changes share one
// `updated_at`. Returns the new run's id.
Result<std::int64_t> create_run(storage::Database& db, const NewRun& run);

// The one parameter ?1 of a query_runs condition: a run id or a project id.
using RunQueryKey = std::variant<std::int64_t, std::string_view>;

// The runs that `condition` selects (a WHERE clause on `runs r` that uses ?1, or empty), highest
// id first, each with its counts and status.
Result<std::vector<Run>> query_runs(storage::Database& db, std::string_view condition, RunQueryKey key);

Result<Run> get_run(storage::Database& db, std::int64_t run_id);

// The run's changes in ascending id order; empty for a run that does not exist. A stored state
// that is no state text fails the whole list with Storage "unknown change state 'TEXT'".
Result<std::vector<RunChange>> list_run_changes(storage::Database& db, std::int64_t run_id);

// The columns of a run change, in the order map_run_change_row reads them, for statements that
// name `run_changes` as `c`; further columns may follow them.
inline constexpr std::string_view kRunChangeColumns =
    "c.id, c.run_id, c.user_dn, c.display_name, c.attribute, c.old_value, c.new_value, c.group_id, "
    "c.target_added, c.state, c.message, c.updated_at";
inline constexpr int kRunChangeColumnCount = 12;

// Row readers, for statements whose columns are, by position:
// map_run_row: id, project_id, plan_id, plan_name, snapshot_id, domain, executed_by, created_at,
//   finished_at, the run's states joined by commas (NULL without changes), directory_id;
// map_run_change_row: kRunChangeColumns;
// map_audit_row: id, run_id, change_id, ts, action, executed_by, user_dn, display_name, attribute,
//   before_value, after_value, group_id, result, message. An action or result text that is not
//   one of the three fails the row with Storage "unknown audit action 'TEXT'" or
//   "unknown audit result 'TEXT'".
Result<Run> map_run_row(const storage::Statement& row);
Result<RunChange> map_run_change_row(const storage::Statement& row);
Result<AuditEntry> map_audit_row(const storage::Statement& row);

}  // namespace vexa::core::changes
