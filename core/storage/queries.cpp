/*
 * Reads projects, plans, norm groups and snapshots. Each read takes one of the header's SELECT
 * bases, appends a condition, binds the key as ?1 and passes the stepped statement to a row
 * mapper, which reads the columns by position. Single-row reads go through get_one and lists go
 * through collect_rows. Every step passes its first error back unchanged through VEXA_TRY and
 * VEXA_CHECK. A mapper must only be called while the statement stands on a row.
 */
#include "core/storage/queries.hpp"

#include <fmt/format.h>

#include "core/model/ids.hpp"
#include "core/model/records_json.hpp"
#include "core/model/text.hpp"
#include "core/model/try.hpp"

namespace vexa::core::storage {
namespace {

// Stored integers are 64-bit but counts are kept as u32, so any value outside 0..4294967295 is a
// Storage error naming the column; for example, a user_count of -1 gives "column 7 is out of range
// for u32".
Result<std::uint32_t> count_column(const Statement& row, int column) {
  VEXA_TRY(const std::int64_t value, row.integer(column));
  if (value < 0 || value > 4294967295LL) {
    return std::unexpected(CoreError::storage(fmt::format("column {} is out of range for u32", column)));
  }
  return static_cast<std::uint32_t>(value);
}

// Prepares `base + condition`, binds ?1 and maps the single row; no row is NotFound `what`.
template <class T, class Key>
Result<T> get_one(Database& db, std::string_view base, std::string_view condition, Key key, std::string_view what,
                  Result<T> (*map)(const Statement&)) {
  // Only the first row is stepped, so any further rows the condition matches are never read.
  VEXA_TRY(Statement stmt, db.prepare(fmt::format("{}{}", base, condition)));
  VEXA_CHECK(stmt.bind(1, key));
  VEXA_TRY(const bool row, stmt.step());
  if (!row) return std::unexpected(CoreError::not_found(std::string(what)));
  return map(stmt);
}

}  // namespace

Result<model::Project> map_project_row(const Statement& row) {
  model::Project project;
  VEXA_TRY(project.id, row.text(0));
  VEXA_TRY(project.name, row.text(1));
  VEXA_TRY(const std::string connection, row.text(2));
  VEXA_TRY(project.created_at, row.text(3));
  VEXA_TRY(project.updated_at, row.text(4));
  VEXA_TRY(project.connection, model::parse_connection_profile(connection));
  return project;
}

Result<model::Plan> map_plan_row(const Statement& row) {
  model::Plan plan;
  VEXA_TRY(plan.id, row.text(0));
  VEXA_TRY(plan.project_id, row.text(1));
  VEXA_TRY(plan.name, row.text(2));
  VEXA_TRY(plan.group_count, count_column(row, 3));
  VEXA_TRY(plan.created_at, row.text(4));
  VEXA_TRY(plan.updated_at, row.text(5));
  return plan;
}

Result<model::NormGroup> map_group_row(const Statement& row) {
  model::NormGroup group;
  VEXA_TRY(group.id, row.text(0));
  VEXA_TRY(group.plan_id, row.text(1));
  VEXA_TRY(group.attribute, row.text(2));
  VEXA_TRY(const std::string source_values, row.text(3));
  VEXA_TRY(group.target_value, row.text(4));
  VEXA_TRY(group.created_at, row.text(5));
  VEXA_TRY(group.updated_at, row.text(6));
  VEXA_TRY(group.source_values, model::parse_source_values(source_values));
  return group;
}

Result<model::Snapshot> map_snapshot_row(const Statement& row) {
  model::Snapshot snapshot;
  VEXA_TRY(snapshot.id, row.integer(0));
  VEXA_TRY(snapshot.project_id, row.text(1));
  VEXA_TRY(snapshot.provider, row.text(2));
  VEXA_TRY(snapshot.domain, row.text(3));
  VEXA_TRY(snapshot.server, row.text(4));
  VEXA_TRY(snapshot.base_dn, row.text(5));
  VEXA_TRY(snapshot.taken_at, row.text(6));
  VEXA_TRY(snapshot.user_count, count_column(row, 7));
  VEXA_TRY(const std::int64_t outdated, row.integer(8));
  // The last column is the boolean expression of kSnapshotsBase, which SQLite yields as 0 or 1;
  // any nonzero value counts as outdated.
  snapshot.outdated = outdated != 0;
  return snapshot;
}

Result<model::Project> get_project(Database& db, std::string_view project_id) {
  return get_one(db, kProjectsBase, " WHERE id = ?1", project_id, "project", map_project_row);
}

Result<model::Plan> get_plan(Database& db, std::string_view plan_id) {
  return get_one(db, kPlansBase, " WHERE p.id = ?1", plan_id, "plan", map_plan_row);
}

Result<model::NormGroup> get_group(Database& db, std::string_view group_id) {
  return get_one(db, kGroupsBase, " WHERE id = ?1", group_id, "group", map_group_row);
}

Result<std::vector<model::NormGroup>> list_plan_groups(Database& db, std::string_view plan_id) {
  VEXA_TRY(Statement stmt,
           db.prepare(fmt::format("{} WHERE plan_id = ?1 ORDER BY attribute, target_value, created_at", kGroupsBase)));
  VEXA_CHECK(stmt.bind(1, plan_id));
  // An empty plan gives an empty list, not NotFound.
  return collect_rows(stmt, map_group_row);
}

Result<void> touch_plan(Database& db, std::string_view plan_id) {
  VEXA_TRY(Statement stmt, db.prepare("UPDATE plans SET updated_at = ?2 WHERE id = ?1"));
  VEXA_CHECK(stmt.bind(1, plan_id));
  VEXA_CHECK(stmt.bind(2, std::string_view(now_rfc3339())));
  return stmt.run();
}

Result<model::Snapshot> get_snapshot(Database& db, std::int64_t snapshot_id) {
  return get_one(db, kSnapshotsBase, " WHERE s.id = ?1", snapshot_id, "snapshot", map_snapshot_row);
}

Result<std::optional<model::Snapshot>> find_latest_snapshot(Database& db, std::string_view project_id) {
  VEXA_TRY(Statement stmt,
           db.prepare(fmt::format("{} WHERE s.project_id = ?1 ORDER BY s.id DESC LIMIT 1", kSnapshotsBase)));
  VEXA_CHECK(stmt.bind(1, project_id));
  VEXA_TRY(const bool row, stmt.step());
  // A project with no snapshot yet gives an empty optional, not NotFound as get_snapshot does.
  if (!row) return std::optional<model::Snapshot>{};
  VEXA_TRY(model::Snapshot snapshot, map_snapshot_row(stmt));
  return std::optional<model::Snapshot>(std::move(snapshot));
}

Result<ReadMarks> read_marks(Database& db) {
  // Both are read through the rowids, so this stays cheap on any number of changes.
  VEXA_TRY(Statement stmt, db.prepare("SELECT (SELECT COALESCE(MAX(id), 0) FROM audit_log), "
                                      "(SELECT COALESCE(MAX(id), 0) FROM sends)"));
  // Two scalar subqueries always produce exactly one row, and COALESCE turns an empty table's MAX
  // into 0, so on a fresh database both marks are 0.
  VEXA_TRY(const bool row, stmt.step());
  if (!row) return std::unexpected(CoreError::storage("the read marks query returned no row"));
  ReadMarks marks;
  VEXA_TRY(marks.last_audit_id, stmt.integer(0));
  VEXA_TRY(marks.last_send_id, stmt.integer(1));
  return marks;
}

Result<std::string> require_text(std::string_view value, std::string_view label) {
  // For "  Sales\t" the result is "Sales"; a value made only of white space, such as a lone
  // no-break space, leaves nothing and fails.
  const std::string_view trimmed = model::trim_unicode_whitespace(value);
  if (trimmed.empty()) return std::unexpected(CoreError::validation(fmt::format("{} must not be empty", label)));
  // The trimmed view points into `value`, so it is copied into an owned string before being
  // returned.
  return std::string(trimmed);
}

Result<void> ensure_found(std::int64_t changed_rows, std::string_view what) {
  // A count of zero or below both end in NotFound.
  if (changed_rows > 0) return {};
  return std::unexpected(CoreError::not_found(std::string(what)));
}

}  // namespace vexa::core::storage
