#pragma once
// The check that a rollback or redo makes before it starts the executor: the run exists, its
// snapshot exists, and both belong to the directory that is connected now.

#include <cstdint>

#include "core/ad/directory_provider.hpp"
#include "core/changes/database_access.hpp"
#include "core/model/core_error.hpp"

namespace vexa::core::changes {

// Under one hold of the db lock: reads the run and its snapshot and applies the same-directory
// guard with the snapshot's provider text and the run's domain (no base DN: a run may be rolled
// back or redone over a connection with another base DN or server). Errors: NotFound "run #ID" or
// "snapshot", Storage, the guard's Validation. The run is not returned; the caller reads the
// changes it needs afterwards.
Result<void> load_run_context(const DatabaseAccess& database, std::int64_t run_id, const ad::Connection& connection);

}  // namespace vexa::core::changes
