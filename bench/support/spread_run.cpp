/*
 * Builds a run of `count` changes taken at even intervals from the plan's current preview. Each
 * change is copied into a NewRunChange with the connection's identity. The preview's total is
 * returned with it.
 */
#include "bench/support/spread_run.hpp"

#include <utility>

#include <fmt/format.h>

#include "core/model/try.hpp"
#include "core/workflow/preview.hpp"

namespace vexa::bench {

Outcome<SpreadRun> spread_run(core::storage::Database& db, const std::string& project_id, const std::string& plan_id,
                              const core::ad::Connection& connection, std::size_t count) {
  VEXA_TRY(const core::workflow::Preview preview, lift(core::workflow::build_preview(db, plan_id)));
  if (preview.changes.size() < count) {
    return failure(fmt::format("the preview has {} changes, fewer than {}", preview.changes.size(), count));
  }
  core::changes::NewRun run{project_id,        plan_id, "Benchmark plan", preview.snapshot.id, connection.domain,
                            connection.authenticated_as, {}, connection.directory_id};
  for (std::size_t i = 0; i < count; ++i) {
    // Index i·N / count rounds down. With N = 12,000 and count = 5,000, i = 1, 2, 3 give 2, 4, 7.
    // Because N ≥ count, the indices are strictly increasing and below N, so no change is taken
    // twice.
    const core::workflow::PlannedChange& c = preview.changes[i * preview.changes.size() / count];
    run.changes.push_back(
        core::changes::NewRunChange{c.user_dn, c.display_name, c.attribute, c.old_value, c.new_value, c.group_id});
  }
  return SpreadRun{std::move(run), preview.changes.size()};
}

}  // namespace vexa::bench
