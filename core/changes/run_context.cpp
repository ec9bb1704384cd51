/*
 * Checks under the database lock that a run may execute on the given connection: only its stored
 * directory matching the connection's succeeds, otherwise an error.
 */
#include "core/changes/run_context.hpp"

#include <optional>

#include "core/changes/runs_store.hpp"
#include "core/model/try.hpp"
#include "core/storage/queries.hpp"
#include "core/workflow/same_directory.hpp"

namespace vexa::core::changes {

Result<void> load_run_context(const DatabaseAccess& database, std::int64_t run_id, const ad::Connection& connection) {
  return database.with_lock([&](storage::Database& db) -> Result<void> {
    VEXA_TRY(const Run run, get_run(db, run_id));
    VEXA_TRY(const model::Snapshot snapshot, storage::get_snapshot(db, run.snapshot_id));
    // An empty stored directory id never matches, so such a run always gets one of the errors
    // below.
    if (!run.directory_id.empty() && run.directory_id == connection.directory_id) return {};
    // A demo snapshot on a demo connection with another directory gets its own validation error
    // instead of the mismatch.
    if (snapshot.provider == ad::provider_text(ad::ProviderKind::Demo) && connection.provider == ad::ProviderKind::Demo) {
      return std::unexpected(CoreError::validation(std::string(kEarlierDemoText)));
    }
    return std::unexpected(workflow::directory_mismatch(run.domain, connection.domain));
  });
}

}  // namespace vexa::core::changes
