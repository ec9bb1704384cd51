#pragma once
// The project's newest snapshot with its users: the data that the preview, the attribute
// statistics and the user lookup work on.
//
// The users are read one row at a time (LatestSnapshotUsers), so that a computation over all of
// them holds one user at a time and never the whole snapshot; load_latest_snapshot_users keeps
// them all for the callers that need the list itself.

#include <optional>
#include <string_view>
#include <vector>

#include "core/model/core_error.hpp"
#include "core/model/records.hpp"
#include "core/model/try.hpp"
#include "core/storage/sqlite.hpp"

namespace vexa::core::workflow {

// The users of the project's latest snapshot, read one row at a time, by display name, then DN
// (byte order). Each user's stored attributes are read once, when its row is reached.
//
// The first row that cannot be read (its stored attributes unreadable, or an SQLite failure) ends
// the walk with Storage. A caller that reports nothing of a walk that failed therefore behaves as
// if it had read every user before anything else: a user row that cannot be read fails it, and
// no partial result leaves it.
//
// The caller holds the db lock from open() until the reader is destroyed.
class LatestSnapshotUsers {
 public:
  // Finds the snapshot of the project with the highest number and prepares the read of its users.
  // No snapshot: Validation "No snapshot yet. Read the directory first."; SQLite failures: Storage.
  static Result<LatestSnapshotUsers> open(storage::Database& db, std::string_view project_id);

  const model::Snapshot& snapshot() const { return snapshot_; }

  // The next user, or none after the last (and on every call after that).
  Result<std::optional<model::SnapshotUser>> next();

  // Calls `visit(model::SnapshotUser&)` for each remaining user in order; the visitor may move
  // from the user, which is dropped afterwards. Stops at the first row that cannot be read.
  template <class Visit>
  Result<void> for_each(Visit&& visit) {
    for (;;) {
      VEXA_TRY(std::optional<model::SnapshotUser> user, next());
      if (!user) return {};
      visit(*user);
    }
  }

  // For a result that the caller had to obtain before walking the users although its checks come
  // after theirs (the plan's groups, which the walk needs): a success passes through; a failure
  // is reported only when every remaining user row can be read, else the first unreadable row's
  // failure is. The reader is spent when this fails.
  template <class T>
  Result<T> after_the_users(Result<T> loaded) {
    if (loaded) return loaded;
    VEXA_CHECK(for_each([](const model::SnapshotUser&) {}));
    return loaded;
  }

 private:
  LatestSnapshotUsers(model::Snapshot snapshot, storage::Statement rows)
      : snapshot_(std::move(snapshot)), rows_(std::move(rows)) {}

  model::Snapshot snapshot_;
  storage::Statement rows_;
  bool done_ = false;  // SQLite would start the query anew on a step after its end
};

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
