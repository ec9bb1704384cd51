#pragma once
// The journal of sends: the one record of what the program has handed to the directory whose fate
// it has not recorded yet (table `sends`).
//
// The executor appends a send right after a modification was handed to the connection, with the
// values the modification met, and closes it in the transaction that records the change's outcome.
// So a send that stays open says that the request went out and nobody knows what became of it:
// the process ended before the outcome was recorded, or the directory's answer could not tell. A
// modification is taken for the program's own only through an open send: without one, whatever
// the directory holds was made by someone else as far as the program knows (README.md beside this
// file).
//
// A send is appended without waiting for the disk: it survives a killed process (the page cache
// keeps it), only a power loss right after the request can lose it, and then the change keeps its
// recorded state and is decided on the values as they are, the conservative side.
//
// Every function takes the connection the caller holds under the db lock for the whole call.

#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/changes/decisions.hpp"
#include "core/changes/run_records.hpp"
#include "core/model/core_error.hpp"
#include "core/model/records.hpp"
#include "core/storage/sqlite.hpp"

namespace vexa::core::changes {

// An open send with the change it was made for.
struct OpenSend {
  RunChange change;
  Send send;
};

// The statements of one execution's appends, prepared once and reused; they belong to the
// connection they were prepared on and are used and destroyed only under the db lock.
class SendJournal {
 public:
  static Result<SendJournal> prepare(storage::Database& db);

  // Appends `send` (its id is assigned) in a commit of its own that does not wait for the disk;
  // the next commit that does wait writes it to the disk with its own. Returns the send's id.
  Result<std::int64_t> append_unsynced(storage::Database& db, const Send& send);

  // Appends `send` inside the caller's transaction. Returns the send's id.
  Result<std::int64_t> append(storage::Database& db, const Send& send);

  // Closes the send, inside the caller's transaction (the one that records what became of it).
  Result<void> close(storage::Database& db, std::int64_t send_id);

 private:
  SendJournal(storage::Statement append, storage::Statement close, storage::Statement unsynced,
              storage::Statement synced)
      : append_(std::move(append)), close_(std::move(close)), unsynced_(std::move(unsynced)),
        synced_(std::move(synced)) {}

  storage::Statement append_;
  storage::Statement close_;
  storage::Statement unsynced_;
  storage::Statement synced_;
};

// The open sends of run `run_id`, and those of the other runs made on the directory
// `directory_id` (none when it is empty), oldest first.
Result<std::vector<OpenSend>> open_sends(storage::Database& db, std::int64_t run_id, std::string_view directory_id);

// The changes of run `run_id` that have an open send.
Result<std::set<std::int64_t>> changes_with_open_sends(storage::Database& db, std::int64_t run_id);

// The highest send id so far (0 when none): a read of the directory takes it before it begins, and
// an open send above it may be missing from what the read found.
Result<std::int64_t> last_send_id(storage::Database& db);

// Settles the open sends of the project's runs made on the directory `directory_id` on a read of
// that whole directory during which no execution ran (so that no request could still be on its
// way): each whose values the read found exactly as it met them is closed (its modification was
// not made). The caller holds the db lock, in the transaction that stores the read. Returns how
// many were closed.
Result<std::size_t> settle_on_directory_read(storage::Database& db, std::string_view project_id,
                                             std::string_view directory_id,
                                             std::span<const model::SnapshotUser> users);

}  // namespace vexa::core::changes
