#include "core/workflow/latest_snapshot.hpp"

#include "core/model/records_json.hpp"
#include "core/model/try.hpp"
#include "core/storage/queries.hpp"

namespace vexa::core::workflow {
namespace {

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

Result<SnapshotWithUsers> load_latest_snapshot_users(storage::Database& db, std::string_view project_id) {
  VEXA_TRY(std::optional<model::Snapshot> latest, storage::find_latest_snapshot(db, project_id));
  if (!latest) return std::unexpected(CoreError::validation("No snapshot yet. Read the directory first."));

  VEXA_TRY(storage::Statement stmt,
           db.prepare("SELECT dn, display_name, account_name, attributes FROM snapshot_users WHERE snapshot_id = ?1 "
                      "ORDER BY display_name, dn"));
  VEXA_CHECK(stmt.bind(1, latest->id));
  VEXA_TRY(std::vector<model::SnapshotUser> users, storage::collect_rows(stmt, map_user_row));
  return SnapshotWithUsers{std::move(*latest), std::move(users)};
}

}  // namespace vexa::core::workflow
