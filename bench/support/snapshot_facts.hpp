#pragma once
// What `vexa-bench-snapshot prepare` leaves beside the snapshot's data folder (100,000 users at the
// full scale) for the programs that measure on it: the project, the plan, the snapshot and its
// sizes.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "bench/support/outcome.hpp"
#include "bench/support/scale.hpp"

namespace vexa::bench {

struct SnapshotFacts {
  std::string project_id;
  std::string plan_id;
  std::int64_t snapshot_id = 0;
  std::size_t users = 0;
  std::size_t snapshot_json_bytes = 0;    // the users as JSON: serialize_snapshot_users of the whole snapshot
  std::size_t attributes_json_bytes = 0;  // the stored attributes columns alone
  std::size_t groups = 0;
  double store_seconds = 0.0;             // read_directory of the whole directory
};

// The program's data folder under a prepared work folder (the XDG data home is WORK/data).
std::filesystem::path snapshot_data_dir(const std::filesystem::path& work);

Outcome<void> write_snapshot_facts(const std::filesystem::path& work, const SnapshotFacts& facts);
// A failure when the work folder was not prepared, its facts file lacks what every reader needs, or
// it was prepared at another scale than `scale`.
Outcome<SnapshotFacts> read_snapshot_facts(const std::filesystem::path& work, const Scale& scale);

}  // namespace vexa::bench
