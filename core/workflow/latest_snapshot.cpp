/*
 * Reads the users of a project's newest snapshot through one prepared statement, one row per step.
 * Each row is mapped to a SnapshotUser by map_user_row. load_latest_snapshot_users drains the
 * reader into a vector.
 */
#include "core/workflow/latest_snapshot.hpp"

#include "core/model/records_json.hpp"
#include "core/storage/queries.hpp"

namespace vexa::core::workflow {
namespace {

// Column indexes follow the SELECT in open(); the attributes column is parsed here, so unreadable
// stored attributes fail only this row's read.
Result<model::SnapshotUser> map_user_row(const storage::Statement& row) {
  model::SnapshotUser user;
  VEXA_TRY(user.dn, row.text(0));
  VEXA_TRY(user.display_name, row.text(1));
  VEXA_TRY(user.account_name, row.text(2));
  VEXA_TRY(const std::string attributes, row.text(3));
  VEXA_TRY(user.attributes, model::parse_user_attributes(attributes));
  return user;
}

}  // namespace

Result<LatestSnapshotUsers> LatestSnapshotUsers::open(storage::Database& db, std::string_view project_id) {
  VEXA_TRY(std::optional<model::Snapshot> latest, storage::find_latest_snapshot(db, project_id));
  if (!latest) return std::unexpected(CoreError::validation("No snapshot yet. Read the directory first."));

  VEXA_TRY(storage::Statement stmt,
           db.prepare("SELECT dn, display_name, account_name, attributes FROM snapshot_users WHERE snapshot_id = ?1 "
                      "ORDER BY display_name, dn"));
  VEXA_CHECK(stmt.bind(1, latest->id));
  return LatestSnapshotUsers(std::move(*latest), std::move(stmt));
}

Result<std::optional<model::SnapshotUser>> LatestSnapshotUsers::next() {
  // Without this flag a call after the end would step the statement again.
  if (done_) return std::nullopt;
  VEXA_TRY(const bool row, rows_.step());
  if (!row) {
    done_ = true;
    return std::nullopt;
  }
  VEXA_TRY(model::SnapshotUser user, map_user_row(rows_));
  return user;
}

Result<SnapshotWithUsers> load_latest_snapshot_users(storage::Database& db, std::string_view project_id) {
  VEXA_TRY(LatestSnapshotUsers reader, LatestSnapshotUsers::open(db, project_id));
  std::vector<model::SnapshotUser> users;
  // A failure at any row returns before the list is used, so no partial list is returned.
  VEXA_CHECK(reader.for_each([&](model::SnapshotUser& user) { users.push_back(std::move(user)); }));
  return SnapshotWithUsers{reader.snapshot(), std::move(users)};
}

}  // namespace vexa::core::workflow
