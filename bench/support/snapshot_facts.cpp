/*
 * Records facts about a prepared snapshot as JSON in the work folder and reads them back for the
 * measuring programs. The write uses camelCase keys that the reader must match exactly. Reading
 * checks only that the project, plan and snapshot are present and that the user count matches the
 * requested scale. The other fields default to zero when absent.
 */
#include "bench/support/snapshot_facts.hpp"

#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vexa::bench {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

fs::path facts_file(const fs::path& work) { return work / "snapshot-facts.json"; }

}  // namespace

fs::path snapshot_data_dir(const fs::path& work) { return work / "data" / "app.vexa.orrin"; }

Outcome<void> write_snapshot_facts(const fs::path& work, const SnapshotFacts& facts) {
  const json out{{"projectId", facts.project_id},
                 {"planId", facts.plan_id},
                 {"snapshotId", facts.snapshot_id},
                 {"users", facts.users},
                 {"snapshotJsonBytes", facts.snapshot_json_bytes},
                 {"attributesJsonBytes", facts.attributes_json_bytes},
                 {"groups", facts.groups},
                 {"storeSeconds", facts.store_seconds}};
  std::ofstream file(facts_file(work));
  file << out.dump(2) << '\n';
  // The stream state is checked after writing, so both a failed open and a failed write are
  // reported.
  if (!file) return failure(fmt::format("cannot write {}", facts_file(work).string()));
  return {};
}

Outcome<SnapshotFacts> read_snapshot_facts(const fs::path& work, const Scale& scale) {
  std::ifstream file(facts_file(work));
  if (!file) return failure(fmt::format("no {}: run prepare first", facts_file(work).string()));
  // With exceptions disabled, malformed JSON yields a discarded value instead of throwing.
  const json in = json::parse(file, nullptr, false);
  if (in.is_discarded() || !in.is_object()) return failure("the facts file is unreadable");
  SnapshotFacts facts;
  // value() returns the default for a missing key, so an absent field reads as empty or 0. The
  // checks below then catch the three identifiers.
  facts.project_id = in.value("projectId", "");
  facts.plan_id = in.value("planId", "");
  facts.snapshot_id = in.value("snapshotId", std::int64_t{0});
  facts.users = in.value("users", std::size_t{0});
  facts.snapshot_json_bytes = in.value("snapshotJsonBytes", std::size_t{0});
  facts.attributes_json_bytes = in.value("attributesJsonBytes", std::size_t{0});
  facts.groups = in.value("groups", std::size_t{0});
  facts.store_seconds = in.value("storeSeconds", 0.0);
  if (facts.project_id.empty() || facts.plan_id.empty() || facts.snapshot_id == 0) {
    return failure("the facts file lacks the project, plan or snapshot");
  }
  // Facts prepared at the other scale are rejected, so a smoke snapshot is never measured as a
  // full one.
  if (facts.users != scale.users) {
    return failure(fmt::format("{} holds a snapshot of {} users, not the {} of the {} scale: prepare it at this scale",
                               work.string(), facts.users, scale.users, scale.name));
  }
  return facts;
}

}  // namespace vexa::bench
