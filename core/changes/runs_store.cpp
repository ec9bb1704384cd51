/*
 * Stores new runs with their pending changes and reads runs, changes and audit rows back into
 * records. Every run read goes through kRunsSelect, whose subquery joins the states of the run's
 * changes, so map_run_row can count them and derive the status from the same row. get_run is
 * query_runs with an id condition. The row mappers read columns by position, so each one must keep
 * the column order of the SELECT that feeds it.
 */
#include "core/changes/runs_store.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/changes/run_status.hpp"
#include "core/model/ids.hpp"
#include "core/model/try.hpp"
#include "core/storage/queries.hpp"
#include "core/workflow/dn.hpp"

namespace vexa::core::changes {
namespace {

using storage::Database;
using storage::Statement;

// Column 9 is NULL for a run without changes. map_run_row reads that as an empty text, which
// counts zero changes.
constexpr std::string_view kRunsSelect =
    "SELECT r.id, r.project_id, r.plan_id, r.plan_name, r.snapshot_id, r.domain, r.executed_by, r.created_at, "
    "r.finished_at, (SELECT group_concat(state, ',') FROM run_changes c WHERE c.run_id = r.id), r.directory_id "
    "FROM runs r";

// Binds ?1 as an integer for a run id and as text for a project id.
Result<void> bind_key(Statement& stmt, const RunQueryKey& key) {
  if (const auto* id = std::get_if<std::int64_t>(&key)) return stmt.bind(1, *id);
  return stmt.bind(1, std::get<std::string_view>(key));
}

}  // namespace

Result<std::int64_t> create_run(Database& db, const NewRun& run) {
  // One transaction for the run and all its changes: a run is never seen without its changes.
  VEXA_TRY(storage::Transaction tx, storage::Transaction::begin(db));

  VEXA_TRY(Statement insert_run,
           db.prepare("INSERT INTO runs (project_id, plan_id, plan_name, snapshot_id, domain, executed_by, created_at, "
                      "directory_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"));
  // Takes this timestamp for the run row. The changes take a second reading, so updated_at may be
  // later than created_at.
  const std::string created_at = now_rfc3339();
  VEXA_CHECK(insert_run.bind(1, std::string_view(run.project_id)));
  VEXA_CHECK(insert_run.bind(2, std::string_view(run.plan_id)));
  VEXA_CHECK(insert_run.bind(3, std::string_view(run.plan_name)));
  VEXA_CHECK(insert_run.bind(4, run.snapshot_id));
  VEXA_CHECK(insert_run.bind(5, std::string_view(run.domain)));
  VEXA_CHECK(insert_run.bind(6, std::string_view(run.executed_by)));
  VEXA_CHECK(insert_run.bind(7, std::string_view(created_at)));
  VEXA_CHECK(insert_run.bind(8, std::string_view(run.directory_id)));
  // Reads the id right after the run insert, before any change row replaces it as the last
  // inserted row.
  VEXA_CHECK(insert_run.run());
  const std::int64_t run_id = db.last_insert_rowid();

  // Sets target_added to 0 and state to 'pending' in the SQL itself, so NewRunChange carries
  // neither.
  VEXA_TRY(Statement insert_change,
           db.prepare("INSERT INTO run_changes (run_id, user_dn, display_name, attribute, old_value, new_value, "
                      "group_id, target_added, state, updated_at) "
                      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 0, 'pending', ?8)"));
  const std::string updated_at = now_rfc3339();
  for (const NewRunChange& change : run.changes) {
    // Resets before rebinding so the same prepared statement runs again for the next change.
    insert_change.reset();
    VEXA_CHECK(insert_change.bind(1, run_id));
    VEXA_CHECK(insert_change.bind(2, std::string_view(change.user_dn)));
    VEXA_CHECK(insert_change.bind(3, std::string_view(change.display_name)));
    VEXA_CHECK(insert_change.bind(4, std::string_view(change.attribute)));
    VEXA_CHECK(insert_change.bind(5, std::string_view(change.old_value)));
    VEXA_CHECK(insert_change.bind(6, std::string_view(change.new_value)));
    VEXA_CHECK(insert_change.bind(7, std::string_view(change.group_id)));
    VEXA_CHECK(insert_change.bind(8, std::string_view(updated_at)));
    VEXA_CHECK(insert_change.run());
  }
  insert_change.reset();

  // Is reached only when every insert succeeded, since any failure above returns first with tx
  // uncommitted.
  VEXA_CHECK(tx.commit());
  return run_id;
}

Result<std::vector<Run>> query_runs(Database& db, std::string_view condition, RunQueryKey key) {
  // Pastes the condition into the SQL text, so it must be a fixed clause; values go only through
  // key as ?1.
  VEXA_TRY(Statement stmt, db.prepare(fmt::format("{} {} ORDER BY r.id DESC", kRunsSelect, condition)));
  VEXA_CHECK(bind_key(stmt, key));
  return storage::collect_rows(stmt, &map_run_row);
}

Result<Run> get_run(Database& db, std::int64_t run_id) {
  VEXA_TRY(std::vector<Run> runs, query_runs(db, "WHERE r.id = ?1", run_id));
  // Turns an empty result into NotFound; run_id 42 gives "run #42".
  if (runs.empty()) return std::unexpected(CoreError::not_found(fmt::format("run #{}", run_id)));
  return std::move(runs.front());
}

Result<std::vector<RunChange>> list_run_changes(Database& db, std::int64_t run_id) {
  VEXA_TRY(Statement stmt,
           db.prepare(fmt::format("SELECT {} FROM run_changes c WHERE c.run_id = ?1 ORDER BY c.id", kRunChangeColumns)));
  VEXA_CHECK(stmt.bind(1, run_id));
  return storage::collect_rows(stmt, &map_run_change_row);
}

// Sets counts and finished_at before deriving the status, which needs both. A NULL states column
// counts as no changes.
Result<Run> map_run_row(const Statement& row) {
  Run run;
  VEXA_TRY(const std::optional<std::string> states, row.optional_text(9));
  run.counts = count_change_states(states.value_or(std::string{}));
  VEXA_TRY(run.finished_at, row.optional_text(8));
  VEXA_TRY(run.id, row.integer(0));
  VEXA_TRY(run.snapshot_id, row.integer(4));
  VEXA_TRY(run.project_id, row.text(1));
  VEXA_TRY(run.plan_id, row.text(2));
  VEXA_TRY(run.plan_name, row.text(3));
  VEXA_TRY(run.domain, row.text(5));
  VEXA_TRY(run.executed_by, row.text(6));
  VEXA_TRY(run.created_at, row.text(7));
  VEXA_TRY(run.directory_id, row.text(10));
  run.status = derive_run_status(run.counts, run.finished_at);
  return run;
}

Result<RunChange> map_run_change_row(const Statement& row) {
  RunChange change;
  VEXA_TRY(const std::string state, row.text(9));
  VEXA_TRY(change.user_dn, row.text(2));
  VEXA_TRY(change.id, row.integer(0));
  VEXA_TRY(change.run_id, row.integer(1));
  // Derives ou from the stored DN; no column is read for it.
  change.ou = workflow::dn_parent(change.user_dn);
  VEXA_TRY(change.display_name, row.text(3));
  VEXA_TRY(change.attribute, row.text(4));
  VEXA_TRY(change.old_value, row.text(5));
  VEXA_TRY(change.new_value, row.text(6));
  VEXA_TRY(change.group_id, row.text(7));
  VEXA_TRY(const std::int64_t target_added, row.integer(8));
  change.target_added = target_added != 0;
  VEXA_TRY(change.message, row.optional_text(10));
  VEXA_TRY(change.updated_at, row.text(11));
  // Unlike count_change_states, an unknown state fails the row with Storage instead of being
  // counted as failed.
  const std::optional<ChangeState> parsed = parse_change_state(state);
  if (!parsed) return std::unexpected(CoreError::storage(fmt::format("unknown change state '{}'", state)));
  change.state = *parsed;
  return change;
}

// Checks the action and result texts before reading the other columns, so a row with an unknown
// one fails early.
Result<AuditEntry> map_audit_row(const Statement& row) {
  AuditEntry entry;
  VEXA_TRY(const std::string action, row.text(4));
  VEXA_TRY(const std::string result, row.text(12));
  const std::optional<RunAction> parsed_action = parse_run_action(action);
  if (!parsed_action) return std::unexpected(CoreError::storage(fmt::format("unknown audit action '{}'", action)));
  const std::optional<AuditResult> parsed_result = parse_audit_result(result);
  if (!parsed_result) return std::unexpected(CoreError::storage(fmt::format("unknown audit result '{}'", result)));
  entry.action = *parsed_action;
  entry.result = *parsed_result;
  VEXA_TRY(entry.id, row.integer(0));
  VEXA_TRY(entry.run_id, row.integer(1));
  VEXA_TRY(entry.change_id, row.integer(2));
  VEXA_TRY(entry.timestamp, row.text(3));
  VEXA_TRY(entry.executed_by, row.text(5));
  VEXA_TRY(entry.user_dn, row.text(6));
  VEXA_TRY(entry.display_name, row.text(7));
  VEXA_TRY(entry.attribute, row.text(8));
  VEXA_TRY(entry.before_value, row.text(9));
  VEXA_TRY(entry.after_value, row.text(10));
  VEXA_TRY(entry.group_id, row.text(11));
  VEXA_TRY(entry.message, row.optional_text(13));
  return entry;
}

}  // namespace vexa::core::changes
