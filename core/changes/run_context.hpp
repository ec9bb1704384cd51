#pragma once
// The check that a rollback or redo makes before it starts the executor: the run exists, its
// snapshot exists, and both belong to the directory that is connected now.

#include <cstdint>
#include <string_view>

#include "core/ad/directory_provider.hpp"
#include "core/changes/database_access.hpp"
#include "core/model/core_error.hpp"

namespace vexa::core::changes {

inline constexpr std::string_view kEarlierDemoText =
    "This run was made on an earlier demo directory. The demo directory starts afresh with every connect, so "
    "the run's changes are not in the one connected now: it cannot be rolled back or redone.";

// Under one hold of the db lock: reads the run and its snapshot and passes when the run was made on
// the directory connected now, by the identity of the directory kept with the run
// (Connection::directory_id): for a domain, a domain of that name (ignoring the case of A-Z), of
// whatever server or base DN; for the demo directory, the one connected now, since every connect
// makes a new one. Errors: NotFound "run #ID" or "snapshot", Storage; Validation "This data belongs
// to '{run's domain}' but the current connection is '{connection's domain}'. Connect to the matching
// directory." when the run was made on another domain, or on the other kind of directory; and
// Validation kEarlierDemoText for a run of an earlier demo directory. The run is not returned;
// the caller reads the changes it needs afterwards.
Result<void> load_run_context(const DatabaseAccess& database, std::int64_t run_id, const ad::Connection& connection);

}  // namespace vexa::core::changes
