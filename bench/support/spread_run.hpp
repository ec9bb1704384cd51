#pragma once
// The run the benchmarks execute or show: `count` changes of a plan's real preview, spread evenly
// over it so that every grouped attribute has its share.

#include <cstddef>
#include <string>

#include "bench/support/outcome.hpp"
#include "core/ad/directory_provider.hpp"
#include "core/changes/run_records.hpp"
#include "core/storage/sqlite.hpp"

namespace vexa::bench {

struct SpreadRun {
  core::changes::NewRun run;
  std::size_t preview_changes = 0;  // the changes of the preview it was taken from
};

// The caller holds the db lock. A failure when the preview has fewer than `count` changes.
Outcome<SpreadRun> spread_run(core::storage::Database& db, const std::string& project_id, const std::string& plan_id,
                              const core::ad::Connection& connection, std::size_t count);

}  // namespace vexa::bench
