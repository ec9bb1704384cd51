#pragma once
// Reads of the configuration and snapshot tables, the row mappers that turn rows into records,
// and the small helpers the commands use around their own statements.
//
// Every function takes the connection that the caller holds under AppState's db lock. A missing
// row read by its key is NotFound with the kind of thing; every SQLite failure and every stored
// JSON value that cannot be read is Storage. No function returns a partial list.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/records.hpp"
#include "core/storage/sqlite.hpp"

namespace vexa::core::storage {

// The SELECT lists that every read of these tables starts with; conditions are appended and
// begin with a space.
inline constexpr std::string_view kProjectsBase = "SELECT id, name, connection, created_at, updated_at FROM projects";
inline constexpr std::string_view kPlansBase =
    "SELECT p.id, p.project_id, p.name, (SELECT COUNT(*) FROM norm_groups g WHERE g.plan_id = p.id), p.created_at, "
    "p.updated_at FROM plans p";
inline constexpr std::string_view kGroupsBase =
    "SELECT id, plan_id, attribute, source_values, target_value, created_at, updated_at FROM norm_groups";
// The last column is the snapshot's `outdated`: a run of its project may have changed the directory
// after the read began. A change is made when its audit entry says success; a modification that may
// be in the directory without an outcome recorded (in flight, or cut off) is an open send. Both are
// ordered against the read by the marks the read took when it began (audit and send ids only
// grow), never by time. A snapshot that the upgrade of an older database found outdated stays so.
inline constexpr std::string_view kSnapshotsBase =
    "SELECT s.id, s.project_id, s.provider, s.domain, s.server, s.base_dn, s.taken_at, s.user_count, "
    "s.outdated_by_upgrade <> 0 OR EXISTS (SELECT 1 FROM runs r WHERE r.project_id = s.project_id AND ("
    "EXISTS (SELECT 1 FROM audit_log a WHERE a.run_id = r.id AND a.id > s.read_last_audit_id AND a.result = 'success') "
    "OR EXISTS (SELECT 1 FROM sends d JOIN run_changes c ON c.id = d.change_id WHERE c.run_id = r.id AND d.open = 1 "
    "AND d.id > s.read_last_send_id))) "
    "FROM snapshots s";

// Row mappers: columns by position in the order of the base texts above. Plain columns are read
// before a JSON column is decoded, so a column error wins over a JSON error of the same row.
Result<model::Project> map_project_row(const Statement& row);
Result<model::Plan> map_plan_row(const Statement& row);
Result<model::NormGroup> map_group_row(const Statement& row);
Result<model::Snapshot> map_snapshot_row(const Statement& row);

// Runs a prepared statement and maps every row; the first failing row ends the read.
template <class T>
Result<std::vector<T>> collect_rows(Statement& stmt, Result<T> (*map)(const Statement&)) {
  std::vector<T> rows;
  for (;;) {
    auto more = stmt.step();
    if (!more) return std::unexpected(std::move(more).error());
    if (!*more) return rows;
    auto row = map(stmt);
    if (!row) return std::unexpected(std::move(row).error());
    rows.push_back(std::move(*row));
  }
}

Result<model::Project> get_project(Database& db, std::string_view project_id);
Result<model::Plan> get_plan(Database& db, std::string_view plan_id);
Result<model::NormGroup> get_group(Database& db, std::string_view group_id);
// The plan's groups by attribute, then target value, then creation time (byte order).
Result<std::vector<model::NormGroup>> list_plan_groups(Database& db, std::string_view plan_id);
// Moves the plan's updated_at to now; a plan that does not exist is no error.
Result<void> touch_plan(Database& db, std::string_view plan_id);
Result<model::Snapshot> get_snapshot(Database& db, std::int64_t snapshot_id);
// The project's snapshot with the highest number, or none.
Result<std::optional<model::Snapshot>> find_latest_snapshot(Database& db, std::string_view project_id);
// The marks a read of the directory takes before it begins, against which the snapshot it stores
// is outdated: the highest audit entry id and the highest send id so far (0 when none).
struct ReadMarks {
  std::int64_t last_audit_id = 0;
  std::int64_t last_send_id = 0;
};
Result<ReadMarks> read_marks(Database& db);

// `value` without surrounding Unicode white space; Validation "{label} must not be empty" when
// nothing remains.
Result<std::string> require_text(std::string_view value, std::string_view label);
// NotFound `what` when a statement changed no row.
Result<void> ensure_found(std::int64_t changed_rows, std::string_view what);

}  // namespace vexa::core::storage
