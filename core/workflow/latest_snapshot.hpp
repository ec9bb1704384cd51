#pragma once
// The project's newest snapshot with its users: the data that the preview, the attribute
// statistics and the user lookup work on.

#include <string_view>
#include <vector>

#include "core/model/core_error.hpp"
#include "core/model/records.hpp"
#include "core/storage/sqlite.hpp"

namespace vexa::core::workflow {

struct SnapshotWithUsers {
  model::Snapshot snapshot;
  std::vector<model::SnapshotUser> users;  // by display name, then DN (byte order)
};

// The snapshot of the project with the highest number and all of its users, each user's stored
// attributes read once. No snapshot: Validation "No snapshot yet. Read the directory first.".
// SQLite failures and a user whose stored attributes cannot be read fail the whole call as Storage;
// no partial list is returned. The caller holds the db lock for the whole call.
Result<SnapshotWithUsers> load_latest_snapshot_users(storage::Database& db, std::string_view project_id);

}  // namespace vexa::core::workflow
