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

// The caller holds the db lock. A failure when the preview has fewer than `count` changes.
Outcome<core::changes::NewRun> spread_run(core::storage::Database& db, const std::string& project_id,
                                          const std::string& plan_id, const core::ad::Connection& connection,
                                          std::size_t count);

}  // namespace vexa::bench
