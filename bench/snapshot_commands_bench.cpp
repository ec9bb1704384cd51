// The statistics and preview commands on a 100,000-user snapshot, against the floor of reading
// the snapshot's rows and parsing their attributes (the sizes are the full scale's, scale.hpp).
//
//   vexa-bench-snapshot prepare WORK          stores the snapshot and the plan in WORK/data, and a
//                                             project with 100,000 recorded changes in WORK/recorded
//   vexa-bench-snapshot measure WORK [ROUNDS] times the commands and the floor, prints the tables
//   vexa-bench-snapshot peak WORK WHAT        does one piece of work once and prints its peak memory
//
// The snapshot is stored by the real read_directory command from a demo-like directory put in
// as the current connection; the commands are the real ones, called as the page calls them.
//
// Every read of a snapshot tells whether a run of its project changed the directory after the
// read began; the second table times that on a project whose runs recorded 100,000 changes, in a
// data folder of its own so that the figures of the first table (and the pages benchmark, which
// copies WORK/data) stay as they were.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/commands/connection.hpp"
#include "bench/support/bench_host.hpp"
#include "bench/support/measure.hpp"
#include "bench/support/outcome.hpp"
#include "bench/support/reply_fields.hpp"
#include "bench/support/report.hpp"
#include "bench/support/scale.hpp"
#include "bench/support/scaled_directory.hpp"
#include "bench/support/snapshot_facts.hpp"
#include "core/ad/demo_data.hpp"
#include "core/ad/mock/mock_directory.hpp"
#include "core/changes/run_records.hpp"
#include "core/changes/runs_store.hpp"
#include "core/model/ids.hpp"
#include "core/model/records_json.hpp"
#include "core/model/try.hpp"
#include "core/storage/queries.hpp"
#include "core/storage/sqlite.hpp"
#include "core/workflow/latest_snapshot.hpp"
#include "core/workflow/preview.hpp"

namespace vexa::bench {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::size_t kDefaultRounds = 7;
constexpr double kTimeGoal = 2.0;    // each command within this many floors
constexpr double kMemoryGoal = 4.0;  // peak resident memory under this many times the snapshot's JSON size
constexpr double kRecordedGoalSeconds = 0.001;  // a snapshot read, whatever the runs of its project recorded

using Facts = SnapshotFacts;

fs::path data_dir(const fs::path& work) { return snapshot_data_dir(work); }

// The sizes of the stored snapshot: its users as JSON, and its attributes columns.
Outcome<void> measure_sizes(BenchHost& host, Facts& facts) {
  auto db = host.state().db.lock();
  VEXA_TRY(const core::workflow::SnapshotWithUsers latest,
           lift(core::workflow::load_latest_snapshot_users(*db, facts.project_id)));
  VEXA_TRY(const std::string users_json, lift(core::model::serialize_snapshot_users(latest.users)));
  facts.snapshot_json_bytes = users_json.size();
  VEXA_TRY(core::storage::Statement sum,
           lift(db->prepare("SELECT SUM(LENGTH(CAST(attributes AS BLOB))) FROM snapshot_users WHERE snapshot_id = ?1")));
  VEXA_CHECK(lift(sum.bind(1, facts.snapshot_id)));
  VEXA_TRY(const bool row, lift(sum.step()));
  if (!row) return failure("the size query gave no row");
  VEXA_TRY(const std::int64_t bytes, lift(sum.integer(0)));
  facts.attributes_json_bytes = static_cast<std::size_t>(bytes);
  return {};
}

// The project with recorded runs: the scale's recorded runs of its changes per run on the demo
// directory, each change applied and every other run rolled back again (at the full scale, 20 runs
// of 5,000 changes and 150,000 audit entries), the last change noted as sent and never recorded (a
// run cut off). Snapshot 1 was read before the runs, snapshot 2 after them.
fs::path recorded_dir(const fs::path& work) { return work / "recorded"; }

std::size_t recorded_changes(const Scale& scale) { return scale.recorded_runs * scale.changes_per_recorded_run; }

Outcome<void> prepare_recorded(const fs::path& work, const Scale& scale) {
  std::error_code ec;
  fs::remove_all(recorded_dir(work), ec);
  if (ec) return failure(fmt::format("cannot clear {}: {}", recorded_dir(work).string(), ec.message()));
  VEXA_TRY(const std::unique_ptr<BenchHost> host, BenchHost::open(recorded_dir(work)));
  std::vector<core::model::SnapshotUser> users = core::ad::generate_demo_users();
  std::vector<core::changes::NewRunChange> changes;
  for (std::size_t i = 0; i < scale.changes_per_recorded_run; ++i) {
    const core::model::SnapshotUser& user = users[i % users.size()];
    changes.push_back({user.dn, user.display_name, "title", fmt::format("Title {}", i), fmt::format("TITLE {}", i), "g"});
  }
  const core::ad::Connection connection = demo_like_connection();
  app::commands::replace_connection(host->state(),
                                    std::make_shared<core::ad::mock::MockDirectory>(connection, std::move(users)));
  VEXA_TRY(const json project, host->call("create_project", {{"name", "Recorded"},
                                                              {"connection", {{"server", ""}, {"domain", ""}, {"username", ""}}}}));
  VEXA_TRY(const std::string project_id, text_member(project, "id"));
  VEXA_TRY(const json before, host->call("read_directory", {{"projectId", project_id}}));
  VEXA_TRY(const std::int64_t before_id, id_member(before, "id"));
  {
    auto db = host->state().db.lock();
    for (std::size_t r = 0; r < scale.recorded_runs; ++r) {
      const core::changes::NewRun run{project_id, "plan", "Recorded", before_id, connection.domain, "bench", changes,
                                        connection.directory_id};
      VEXA_CHECK(lift(core::changes::create_run(*db, run)));
    }
    // What executions leave: a closed send for every executed change, and one send left open.
    VEXA_CHECK(lift(db->exec(
        "BEGIN;"
        "UPDATE run_changes SET state = 'applied', target_added = 1;"
        "INSERT INTO sends (change_id, action, target_added, executed_by, values_met, open) "
        "SELECT id, 'apply', 1, 'bench', json_array(old_value), 0 FROM run_changes ORDER BY id;"
        "INSERT INTO audit_log (run_id, change_id, ts, action, executed_by, user_dn, display_name, attribute, "
        "before_value, after_value, group_id, result) SELECT run_id, id, updated_at, 'apply', 'bench', user_dn, "
        "display_name, attribute, old_value, new_value, group_id, 'success' FROM run_changes ORDER BY id;"
        "UPDATE run_changes SET state = 'rolledBack' WHERE run_id % 2 = 0;"
        "INSERT INTO audit_log (run_id, change_id, ts, action, executed_by, user_dn, display_name, attribute, "
        "before_value, after_value, group_id, result) SELECT run_id, id, updated_at, 'rollback', 'bench', user_dn, "
        "display_name, attribute, new_value, old_value, group_id, 'success' FROM run_changes WHERE run_id % 2 = 0 "
        "ORDER BY id;"
        "INSERT INTO sends (change_id, action, target_added, executed_by, values_met) "
        "SELECT id, 'redo', 1, 'bench', json_array(old_value) FROM run_changes WHERE id = (SELECT MAX(id) FROM "
        "run_changes);"
        "COMMIT;")));
  }
  VEXA_TRY(const json after, host->call("read_directory", {{"projectId", project_id}}));
  if (after.value("outdated", true)) return failure("the read after the runs is outdated");
  fmt::print("recorded {} changes in {} runs in {}\n", recorded_changes(scale), scale.recorded_runs,
             recorded_dir(work).string());
  return {};
}

// Times the reads of snapshots of the project with recorded runs; prints their table.
Outcome<void> measure_recorded(const fs::path& work, std::size_t rounds, const Scale& scale) {
  VEXA_TRY(const std::unique_ptr<BenchHost> host, BenchHost::open(recorded_dir(work)));
  VEXA_TRY(const json projects, host->call("list_projects", json::object()));
  if (!projects.is_array() || projects.size() != 1) return failure("the recorded data folder holds no one project");
  VEXA_TRY(const std::string project_id, text_member(projects[0], "id"));
  VEXA_TRY(const json latest, host->call("latest_snapshot", {{"projectId", project_id}}));
  VEXA_TRY(const std::int64_t latest_id, id_member(latest, "id"));
  if (latest.value("outdated", true)) return failure("the snapshot read after the runs is outdated");
  std::int64_t first_id = 0;
  {
    auto db = host->state().db.lock();
    VEXA_TRY(core::storage::Statement first_row, lift(db->prepare("SELECT MIN(id) FROM snapshots")));
    VEXA_TRY(const bool found, lift(first_row.step()));
    if (!found) return failure("the recorded data folder holds no snapshot");
    VEXA_TRY(first_id, lift(first_row.integer(0)));
    VEXA_TRY(const core::model::Snapshot first, lift(core::storage::get_snapshot(*db, first_id)));
    if (!first.outdated) return failure("the snapshot read before the runs is not outdated");
  }

  struct Timed {
    std::string name;
    Figure::Role role;
    std::function<Outcome<void>()> work;
  };
  const auto locked = [&](auto&& read) -> Outcome<void> {
    auto db = host->state().db.lock();
    return read(*db);
  };
  const std::vector<Timed> all{
      {"floor: the snapshot row alone", Figure::Role::Floor,
       [&] {
         return locked([&](core::storage::Database& db) -> Outcome<void> {
           VEXA_TRY(core::storage::Statement row,
                    lift(db.prepare("SELECT id, project_id, provider, domain, server, base_dn, taken_at, user_count FROM "
                                    "snapshots WHERE id = ?1")));
           VEXA_CHECK(lift(row.bind(1, latest_id)));
           VEXA_TRY(const bool found, lift(row.step()));
           if (!found) return failure("no snapshot row");
           return {};
         });
       }},
      {"latest_snapshot, read after the runs", Figure::Role::Goal,
       [&]() -> Outcome<void> {
         VEXA_CHECK(host->call_text("latest_snapshot", {{"projectId", project_id}}));
         return {};
       }},
      {"  of it: the snapshot query, no reply", Figure::Role::Info,
       [&] {
         return locked([&](core::storage::Database& db) -> Outcome<void> {
           VEXA_TRY(const std::optional<core::model::Snapshot> found,
                    lift(core::storage::find_latest_snapshot(db, project_id)));
           if (!found || found->outdated) return failure("the latest snapshot changed");
           return {};
         });
       }},
      {"the snapshot read before the runs", Figure::Role::Info,
       [&] {
         return locked([&](core::storage::Database& db) -> Outcome<void> {
           VEXA_TRY(const core::model::Snapshot found, lift(core::storage::get_snapshot(db, first_id)));
           if (!found.outdated) return failure("the first snapshot changed");
           return {};
         });
       }},
      {"the marks read_directory takes", Figure::Role::Info,
       [&] {
         return locked([&](core::storage::Database& db) -> Outcome<void> {
           VEXA_CHECK(lift(core::storage::read_marks(db)));
           return {};
         });
       }},
  };
  // Each repetition does the work this many times, so that a figure is well above the clock's grain.
  constexpr std::size_t kBatch = 100;
  for (const Timed& t : all) VEXA_CHECK(t.work());
  std::vector<Samples> samples(all.size());
  for (std::size_t round = 0; round < rounds; ++round) {
    for (std::size_t i = 0; i < all.size(); ++i) {
      VEXA_TRY(const double seconds, time_once([&]() -> Outcome<void> {
                 for (std::size_t n = 0; n < kBatch; ++n) VEXA_CHECK(all[i].work());
                 return {};
               }));
      samples[i].add(seconds / static_cast<double>(kBatch));
    }
  }
  Report report(fmt::format("a snapshot's read with {} recorded changes in {} runs ({} rounds of {}, median of one)",
                            recorded_changes(scale), scale.recorded_runs, rounds, kBatch), scale);
  for (std::size_t i = 0; i < all.size(); ++i) {
    Figure figure;
    figure.name = all[i].name;
    figure.role = all[i].role;
    figure.median_seconds = samples[i].median();
    figure.floor_seconds = samples[0].median();
    figure.goal_seconds = kRecordedGoalSeconds;
    figure.per = "per read";
    report.add(std::move(figure));
  }
  report.note(fmt::format("goal: latest_snapshot under {:.0f} ms on {} recorded changes", kRecordedGoalSeconds * 1000.0,
                          recorded_changes(scale)));
  return report.print();
}

Outcome<void> prepare(const fs::path& work, const Scale& scale) {
  std::error_code ec;
  fs::remove_all(work / "data", ec);
  if (ec) return failure(fmt::format("cannot clear {}: {}", (work / "data").string(), ec.message()));
  VEXA_TRY(const std::unique_ptr<BenchHost> host, BenchHost::open(data_dir(work)));

  ScaledDirectory directory = generate_scaled_directory(scale.users, scale.department_values);
  const std::vector<core::model::GroupDraft> drafts =
      scaled_plan_groups(directory, scale.groups, scale.sources_per_group);
  app::commands::replace_connection(
      host->state(), std::make_shared<core::ad::mock::MockDirectory>(demo_like_connection(), std::move(directory.users)));

  Facts facts;
  VEXA_TRY(const json project, host->call("create_project", {{"name", "Benchmark"},
                                                              {"connection", {{"server", ""}, {"domain", ""}, {"username", ""}}}}));
  VEXA_TRY(facts.project_id, text_member(project, "id"));
  VEXA_TRY(const json plan, host->call("create_plan", {{"projectId", facts.project_id}, {"name", "Benchmark plan"}}));
  VEXA_TRY(facts.plan_id, text_member(plan, "id"));

  json snapshot;
  VEXA_TRY(facts.store_seconds, time_once([&]() -> Outcome<void> {
             VEXA_TRY(snapshot, host->call("read_directory", {{"projectId", facts.project_id}}));
             return {};
           }));
  VEXA_TRY(facts.snapshot_id, id_member(snapshot, "id"));
  VEXA_TRY(facts.users, count_member(snapshot, "userCount"));
  if (facts.users != scale.users) {
    return failure(fmt::format("the snapshot holds {} users, not {}", facts.users, scale.users));
  }

  for (const core::model::GroupDraft& draft : drafts) {
    VEXA_CHECK(host->call("create_group", {{"planId", facts.plan_id},
                                           {"draft",
                                            {{"attribute", draft.attribute},
                                             {"sourceValues", draft.source_values},
                                             {"targetValue", draft.target_value}}}}));
  }
  facts.groups = drafts.size();
  app::commands::replace_connection(host->state(), nullptr);  // the directory is not needed any more

  VEXA_CHECK(measure_sizes(*host, facts));
  VEXA_CHECK(write_snapshot_facts(work, facts));
  VEXA_CHECK(prepare_recorded(work, scale));
  fmt::print("prepared {} users ({:.1f} MiB as JSON) and {} groups in {}; read_directory took {:.2f} s\n", facts.users,
             static_cast<double>(facts.snapshot_json_bytes) / 1048576.0, facts.groups, work.string(), facts.store_seconds);
  return {};
}

// The floor: the snapshot's rows read and their attributes parsed into records, nothing else.
// With `keep` the records are held until all are read, as every command holds them; without, each
// is dropped as soon as it is parsed (what a one-pass reader would cost at least).
Outcome<void> read_snapshot_rows(BenchHost& host, const Facts& facts, bool keep) {
  auto db = host.state().db.lock();
  VEXA_TRY(core::storage::Statement rows,
           lift(db->prepare("SELECT dn, display_name, account_name, attributes FROM snapshot_users WHERE snapshot_id = "
                            "?1 ORDER BY display_name, dn")));
  VEXA_CHECK(lift(rows.bind(1, facts.snapshot_id)));
  std::vector<core::model::SnapshotUser> users;
  std::size_t read = 0;
  for (;;) {
    VEXA_TRY(const bool more, lift(rows.step()));
    if (!more) break;
    core::model::SnapshotUser user;
    VEXA_TRY(user.dn, lift(rows.text(0)));
    VEXA_TRY(user.display_name, lift(rows.text(1)));
    VEXA_TRY(user.account_name, lift(rows.text(2)));
    VEXA_TRY(const std::string attributes, lift(rows.text(3)));
    VEXA_TRY(user.attributes, lift(core::model::parse_user_attributes(attributes)));
    ++read;
    if (keep) users.push_back(std::move(user));
  }
  if (read != facts.users) return failure(fmt::format("the floor read {} users", read));
  return {};
}

// One piece of work of the benchmark.
struct Work {
  enum class Kind : unsigned char { Floor, FloorDropping, Command, PreviewCore };
  std::string name;
  Figure::Role role;
  Kind kind;
  std::string command;  // Command: the command and its arguments
  json args;
};

// In table order; the positions are the names of the peak runs. The first is the floor, the next
// three are the commands with goals, the rest tell where the time goes.
std::vector<Work> works(const Facts& facts, const Scale& scale) {
  using Kind = Work::Kind;
  using Role = Figure::Role;
  return {
      {"floor: read rows + parse JSON", Role::Floor, Kind::Floor, "", json()},
      {"list_attributes", Role::Goal, Kind::Command, "list_attributes",
       {{"projectId", facts.project_id}, {"planId", facts.plan_id}}},
      {fmt::format("attribute_overview ({} values)", grouped(scale.department_values)), Role::Goal, Kind::Command,
       "attribute_overview", {{"projectId", facts.project_id}, {"planId", facts.plan_id}, {"attribute", "department"}}},
      {fmt::format("preview_plan ({} groups)", facts.groups), Role::Goal, Kind::Command, "preview_plan",
       {{"planId", facts.plan_id}}},
      {"  of it: build_preview, no reply", Role::Info, Kind::PreviewCore, "", json()},
      {"rows parsed and dropped one by one", Role::Info, Kind::FloorDropping, "", json()},
  };
}

Outcome<void> run_work(BenchHost& host, const Facts& facts, const Work& work) {
  switch (work.kind) {
    case Work::Kind::Floor: return read_snapshot_rows(host, facts, true);
    case Work::Kind::FloorDropping: return read_snapshot_rows(host, facts, false);
    case Work::Kind::Command: {
      VEXA_CHECK(host.call_text(work.command, work.args));
      return {};
    }
    case Work::Kind::PreviewCore: {
      auto db = host.state().db.lock();
      VEXA_TRY(const core::workflow::Preview preview, lift(core::workflow::build_preview(*db, facts.plan_id)));
      if (preview.changes.empty()) return failure("build_preview gave no changes");
      return {};
    }
  }
  return failure("unknown work");
}

// The replies hold what the benchmark is meant to measure; anything else is a real error.
// Returns the notes that describe them.
Outcome<std::vector<std::string>> check_replies(BenchHost& host, const Facts& facts, const Scale& scale) {
  const std::vector<Work> all = works(facts, scale);
  VEXA_TRY(const json stats, host.call(all[1].command, all[1].args));
  if (!stats.is_array() || stats.size() != 12) return failure("list_attributes does not reply twelve entries");
  VEXA_TRY(const std::uint64_t department_values, count_member(stats[0], "uniqueValues"));
  if (department_values != scale.department_values) {
    return failure(fmt::format("list_attributes shows {} department values, not {}", department_values,
                               scale.department_values));
  }

  VEXA_TRY(const json overview, host.call(all[2].command, all[2].args));
  VEXA_TRY(const std::uint64_t unique_values, count_member(overview, "uniqueValues"));
  VEXA_TRY(const std::uint64_t total_users, count_member(overview, "totalUsers"));
  VEXA_TRY(const json* values, member(overview, "values"));
  VEXA_TRY(const json* groups, member(overview, "groups"));
  if (unique_values != scale.department_values || total_users != facts.users) {
    return failure("attribute_overview does not cover the whole snapshot");
  }

  VEXA_TRY(const std::string preview_text, host.call_text(all[3].command, all[3].args));
  const json preview = json::parse(preview_text, nullptr, false);
  if (preview.is_discarded()) return failure("preview_plan replied with unreadable JSON");
  VEXA_TRY(const json* summary, member(preview, "summary"));
  VEXA_TRY(const std::uint64_t total_changes, count_member(*summary, "totalChanges"));
  VEXA_TRY(const std::uint64_t users_affected, count_member(*summary, "usersAffected"));
  VEXA_TRY(const std::uint64_t ungrouped, count_member(preview, "ungroupedValues"));
  if (total_changes == 0) return failure("the preview has no changes");

  return std::vector<std::string>{
      fmt::format("snapshot: {} users, {:.1f} MiB as JSON (its users in their reply form; the attributes columns alone "
                  "{:.1f} MiB); read_directory stored it in {:.2f} s",
                  facts.users, static_cast<double>(facts.snapshot_json_bytes) / 1048576.0,
                  static_cast<double>(facts.attributes_json_bytes) / 1048576.0, facts.store_seconds),
      fmt::format("preview: {} groups, {} changes of {} users, ungroupedValues {}, reply {:.1f} MiB", facts.groups,
                  total_changes, users_affected, ungrouped, static_cast<double>(preview_text.size()) / 1048576.0),
      fmt::format("attribute_overview: {} values, {} groups of the attribute", values->size(), groups->size()),
  };
}

Outcome<void> measure(const fs::path& work, std::size_t rounds, const Scale& scale) {
  VEXA_TRY(const Facts facts, read_snapshot_facts(work, scale));
  VEXA_TRY(std::unique_ptr<BenchHost> host, BenchHost::open(data_dir(work)));
  VEXA_TRY(const std::vector<std::string> notes, check_replies(*host, facts, scale));
  const std::vector<Work> all = works(facts, scale);

  // One round unmeasured, so that every figure starts from warm caches.
  for (const Work& w : all) VEXA_CHECK(run_work(*host, facts, w));
  std::vector<Samples> samples(all.size());
  for (std::size_t round = 0; round < rounds; ++round) {
    for (std::size_t i = 0; i < all.size(); ++i) {
      VEXA_TRY(const double seconds, time_once([&] { return run_work(*host, facts, all[i]); }));
      samples[i].add(seconds);
    }
  }

  // Each peak in a process of its own that does that one piece of work, so that no figure
  // inherits another's heap. The data folder admits one program at a time: this one lets go first.
  host.reset();
  VEXA_TRY(const std::string idle_output, run_self(std::vector<std::string>{"peak", work.string(), "idle"}));
  VEXA_TRY(const std::size_t idle_kib, read_peak_line(idle_output));
  const double memory_goal_kib = kMemoryGoal * static_cast<double>(facts.snapshot_json_bytes) / 1024.0;

  Report report(fmt::format("statistics and preview on a {}-user snapshot ({} rounds, median)", facts.users, rounds),
                scale);
  const double floor = samples[0].median();
  for (std::size_t i = 0; i < all.size(); ++i) {
    VEXA_TRY(const std::string output, run_self(std::vector<std::string>{"peak", work.string(), std::to_string(i)}));
    VEXA_TRY(const std::size_t peak, read_peak_line(output));
    Figure figure;
    figure.name = all[i].name;
    figure.role = all[i].role;
    figure.median_seconds = samples[i].median();
    figure.floor_seconds = floor;
    figure.goal_ratio = kTimeGoal;
    figure.peak_kib = peak;
    figure.memory_goal_kib = memory_goal_kib;
    report.add(std::move(figure));
  }
  for (const std::string& line : notes) report.note(line);
  report.note(fmt::format("goals: each command <= {:.0f}x the floor; peak RSS < {:.0f}x the snapshot's JSON size", kTimeGoal,
                          kMemoryGoal));
  report.note(fmt::format("peak RSS of a process that only opens the database: {:.1f} MiB",
                          static_cast<double>(idle_kib) / 1024.0));
  report.note(fmt::format("fastest repetitions in table order (ms): {}", [&] {
    std::string text;
    for (std::size_t i = 0; i < all.size(); ++i) {
      text += fmt::format("{}{:.1f}", i == 0 ? "" : ", ", samples[i].min() * 1000.0);
    }
    return text;
  }()));
  VEXA_CHECK(report.print());
  return measure_recorded(work, rounds, scale);
}

Outcome<void> peak(const fs::path& work, const std::string& what, const Scale& scale) {
  VEXA_TRY(const Facts facts, read_snapshot_facts(work, scale));
  VEXA_TRY(const std::unique_ptr<BenchHost> host, BenchHost::open(data_dir(work)));
  if (what != "idle") {
    const std::vector<Work> all = works(facts, scale);
    VEXA_TRY(const std::size_t index, parse_count(what));
    if (index >= all.size()) return failure(fmt::format("no work {}", what));
    VEXA_CHECK(run_work(*host, facts, all[index]));
  }
  fmt::print("peakKiB {}\n", peak_resident_kib());
  return {};
}

Outcome<void> run(const std::vector<std::string>& args) {
  VEXA_TRY(const Scale scale, bench_scale());
  if (args.size() >= 2 && args[0] == "prepare") return prepare(args[1], scale);
  if (args.size() >= 2 && args[0] == "measure") {
    std::size_t rounds = kDefaultRounds;
    if (args.size() >= 3) {
      VEXA_TRY(rounds, parse_count(args[2]));
    }
    return measure(args[1], rounds, scale);
  }
  if (args.size() >= 3 && args[0] == "peak") return peak(args[1], args[2], scale);
  return failure("usage: vexa-bench-snapshot prepare WORK | measure WORK [ROUNDS] | peak WORK WHAT");
}

}  // namespace
}  // namespace vexa::bench

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const vexa::bench::Outcome<void> done = vexa::bench::run(args);
  if (!done) {
    std::fprintf(stderr, "vexa-bench-snapshot: %s\n", done.error().c_str());
    return 1;
  }
  return 0;
}
