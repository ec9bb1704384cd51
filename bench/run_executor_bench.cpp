// Apply, rollback and redo of 5,000 changes by the change executor on a demo-like directory of
// 100,000 users (the full scale's sizes, scale.hpp), per change against the floor of the same
// per-change transactions (the change's row updated and its audit entry inserted, committed one by
// one) with no directory work.
//
//   vexa-bench-runs WORK [ROUNDS]
//
// The run's changes come from the real preview of a 300-group plan over a snapshot stored by the
// real read_directory; every round creates a new run with them and executes it three times.

#include <cstdint>
#include <cstdio>
#include <filesystem>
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
#include "bench/support/spread_run.hpp"
#include "core/ad/demo_data.hpp"
#include "core/ad/mock/mock_directory.hpp"
#include "core/changes/database_access.hpp"
#include "core/changes/executor.hpp"
#include "core/changes/run_records.hpp"
#include "core/changes/runs_store.hpp"
#include "core/model/ids.hpp"
#include "core/model/try.hpp"
#include "core/storage/sqlite.hpp"

namespace vexa::bench {
namespace {

namespace fs = std::filesystem;
namespace changes = core::changes;
using nlohmann::json;

constexpr std::size_t kDefaultRounds = 5;
constexpr double kTimeGoal = 1.5;  // each execution within this many floors, per change

struct Setup {
  std::shared_ptr<core::ad::mock::MockDirectory> directory;
  changes::NewRun run;  // the run every round creates again
};

// Stores the snapshot and the plan through the real commands and takes the scale's run changes of
// the preview (spread_run).
Outcome<Setup> set_up(BenchHost& host, const Scale& scale) {
  ScaledDirectory scaled = generate_scaled_directory(scale.users, scale.department_values);
  const std::vector<core::model::GroupDraft> drafts = scaled_plan_groups(scaled, scale.groups, scale.sources_per_group);
  Setup setup;
  setup.directory = std::make_shared<core::ad::mock::MockDirectory>(demo_like_connection(), std::move(scaled.users));
  app::commands::replace_connection(host.state(), setup.directory);

  VEXA_TRY(const json project, host.call("create_project", {{"name", "Benchmark"},
                                                            {"connection", {{"server", ""}, {"domain", ""}, {"username", ""}}}}));
  VEXA_TRY(const std::string project_id, text_member(project, "id"));
  VEXA_TRY(const json plan, host.call("create_plan", {{"projectId", project_id}, {"name", "Benchmark plan"}}));
  VEXA_TRY(const std::string plan_id, text_member(plan, "id"));
  VEXA_CHECK(host.call("read_directory", {{"projectId", project_id}}));
  for (const core::model::GroupDraft& draft : drafts) {
    VEXA_CHECK(host.call("create_group", {{"planId", plan_id},
                                          {"draft",
                                           {{"attribute", draft.attribute},
                                            {"sourceValues", draft.source_values},
                                            {"targetValue", draft.target_value}}}}));
  }

  auto db = host.state().db.lock();
  VEXA_TRY(SpreadRun spread, spread_run(*db, project_id, plan_id, setup.directory->connection(), scale.run_changes));
  setup.run = std::move(spread.run);
  return setup;
}

Outcome<std::int64_t> create_run(BenchHost& host, const changes::NewRun& run) {
  auto db = host.state().db.lock();
  return lift(changes::create_run(*db, run));
}

Outcome<std::vector<changes::RunChange>> run_changes(BenchHost& host, std::int64_t run_id) {
  auto db = host.state().db.lock();
  return lift(changes::list_run_changes(*db, run_id));
}

// The floor: for each change, under one hold of the db lock, one transaction with the update of
// its row and the insert of its audit entry; the statements prepared once per pass, as an
// execution prepares them.
Outcome<void> record_only(BenchHost& host, const std::vector<changes::RunChange>& all, std::string_view executed_by) {
  // Prepared, used and finalised only under the db lock.
  std::optional<core::storage::Statement> update;
  std::optional<core::storage::Statement> insert;
  {
    auto db = host.state().db.lock();
    VEXA_TRY(update, lift(db->prepare("UPDATE run_changes SET state = ?2, target_added = ?3, message = ?4, "
                                      "updated_at = ?5 WHERE id = ?1")));
    VEXA_TRY(insert, lift(db->prepare("INSERT INTO audit_log (run_id, change_id, ts, action, executed_by, user_dn, "
                                      "display_name, attribute, before_value, after_value, group_id, result, message) "
                                      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)")));
  }
  const std::optional<std::string> no_message;
  Outcome<void> recorded;
  for (const changes::RunChange& change : all) {
    auto db = host.state().db.lock();
    recorded = [&]() -> Outcome<void> {
      VEXA_TRY(core::storage::Transaction tx, lift(core::storage::Transaction::begin(*db)));
      VEXA_CHECK(lift(update->bind(1, change.id)));
      VEXA_CHECK(lift(update->bind(2, changes::change_state_text(changes::ChangeState::Applied))));
      VEXA_CHECK(lift(update->bind(3, std::int64_t{1})));
      VEXA_CHECK(lift(update->bind(4, no_message)));
      VEXA_CHECK(lift(update->bind(5, std::string_view(core::now_rfc3339()))));
      VEXA_CHECK(lift(update->run()));
      VEXA_CHECK(lift(insert->bind(1, change.run_id)));
      VEXA_CHECK(lift(insert->bind(2, change.id)));
      VEXA_CHECK(lift(insert->bind(3, std::string_view(core::now_rfc3339()))));
      VEXA_CHECK(lift(insert->bind(4, changes::run_action_text(changes::RunAction::Apply))));
      VEXA_CHECK(lift(insert->bind(5, executed_by)));
      VEXA_CHECK(lift(insert->bind(6, std::string_view(change.user_dn))));
      VEXA_CHECK(lift(insert->bind(7, std::string_view(change.display_name))));
      VEXA_CHECK(lift(insert->bind(8, std::string_view(change.attribute))));
      VEXA_CHECK(lift(insert->bind(9, std::string_view(change.old_value))));
      VEXA_CHECK(lift(insert->bind(10, std::string_view(change.new_value))));
      VEXA_CHECK(lift(insert->bind(11, std::string_view(change.group_id))));
      VEXA_CHECK(lift(insert->bind(12, changes::audit_result_text(changes::AuditResult::Success))));
      VEXA_CHECK(lift(insert->bind(13, no_message)));
      VEXA_CHECK(lift(insert->run()));
      update->reset();
      insert->reset();
      return lift(tx.commit());
    }();
    if (!recorded) {
      update.reset();
      insert.reset();
      return recorded;
    }
  }
  auto db = host.state().db.lock();
  update.reset();
  insert.reset();
  return {};
}

// One execution, checked: every change must end in `expected` (the demo-like directory refuses
// nothing that the benchmark asks). Returns the seconds of execute_changes alone; the run's
// changes are read before the clock starts.
Outcome<double> execute(BenchHost& host, const Setup& setup, std::int64_t run_id, changes::RunAction mode,
                        changes::ChangeState expected, std::size_t& reports) {
  VEXA_TRY(std::vector<changes::RunChange> all, run_changes(host, run_id));
  const changes::ExecutorContext context{
      setup.directory, changes::DatabaseAccess::through(host.state().db),
      // As the run command's events do: one payload written per report.
      [&reports](const changes::RunProgress& progress) {
        if (!to_json(progress).dump().empty()) ++reports;
      }};
  std::optional<changes::Run> run;
  VEXA_TRY(const double seconds, time_once([&]() -> Outcome<void> {
             VEXA_TRY(run, lift(changes::execute_changes(context, run_id, std::move(all), mode)));
             return {};
           }));
  const std::uint32_t in_state = expected == changes::ChangeState::Applied      ? run->counts.applied
                                 : expected == changes::ChangeState::RolledBack ? run->counts.rolled_back
                                                                                : 0;
  if (in_state != setup.run.changes.size()) {
    return failure(fmt::format("{} of run #{} left {} of {} changes {} (counts: {})", changes::run_action_text(mode),
                               run_id, in_state, setup.run.changes.size(), changes::change_state_text(expected),
                               to_json(run->counts).dump()));
  }
  return seconds;
}

Outcome<void> run(const fs::path& work, std::size_t rounds) {
  std::error_code ec;
  fs::remove_all(work / "data", ec);
  if (ec) return failure(fmt::format("cannot clear {}: {}", (work / "data").string(), ec.message()));
  VEXA_TRY(const Scale scale, bench_scale());
  VEXA_TRY(const std::unique_ptr<BenchHost> host, BenchHost::open(work / "data" / "app.vexa.orrin"));
  VEXA_TRY(const Setup setup, set_up(*host, scale));
  const std::size_t changes_per_run = setup.run.changes.size();

  VEXA_TRY(const std::int64_t floor_run, create_run(*host, setup.run));
  VEXA_TRY(const std::vector<changes::RunChange> floor_changes, run_changes(*host, floor_run));
  const std::string& executed_by = setup.run.executed_by;

  Samples floor, apply, rollback, redo;
  std::size_t reports = 0;
  // Round 0 is not counted: it warms the caches and the database files.
  for (std::size_t round = 0; round <= rounds; ++round) {
    VEXA_TRY(const std::int64_t run_id, create_run(*host, setup.run));
    VEXA_TRY(const double f, time_once([&] { return record_only(*host, floor_changes, executed_by); }));
    VEXA_TRY(const double a,
             execute(*host, setup, run_id, changes::RunAction::Apply, changes::ChangeState::Applied, reports));
    VEXA_TRY(const double r,
             execute(*host, setup, run_id, changes::RunAction::Rollback, changes::ChangeState::RolledBack, reports));
    VEXA_TRY(const double d,
             execute(*host, setup, run_id, changes::RunAction::Redo, changes::ChangeState::Applied, reports));
    // Back to the values of the snapshot, so that the next round's run applies cleanly.
    VEXA_CHECK(
        execute(*host, setup, run_id, changes::RunAction::Rollback, changes::ChangeState::RolledBack, reports));
    if (round == 0) continue;
    floor.add(f);
    apply.add(a);
    rollback.add(r);
    redo.add(d);
  }
  if (reports != (rounds + 1) * 4 * (changes_per_run + 1)) return failure(fmt::format("{} progress reports", reports));

  const std::size_t peak = peak_resident_kib();
  Report report(fmt::format("change executor, {} changes on a {}-user directory ({} rounds, median)",
                            grouped(changes_per_run), grouped(scale.users), rounds), scale);
  auto add = [&](std::string name, const Samples& s, double goal) {
    Figure figure;
    figure.name = std::move(name);
    figure.role = goal > 0.0 ? Figure::Role::Goal : Figure::Role::Floor;
    figure.median_seconds = s.median();
    figure.floor_seconds = floor.median();
    figure.goal_ratio = goal;
    figure.peak_kib = peak;
    figure.per = "per change";
    figure.per_count = static_cast<double>(changes_per_run);
    report.add(std::move(figure));
  };
  add("floor: recording transactions", floor, 0.0);
  add("apply", apply, kTimeGoal);
  add("rollback", rollback, kTimeGoal);
  add("redo", redo, kTimeGoal);
  report.note(fmt::format("goal: each execution <= {:.1f}x the floor per change (the same {} transactions, no "
                          "directory work)",
                          kTimeGoal, changes_per_run));
  report.note(fmt::format("peak RSS is this whole process's (it holds the {}-user directory and its preview); no goal",
                          grouped(scale.users)));
  report.note(fmt::format("fastest passes (ms): floor {:.1f}, apply {:.1f}, rollback {:.1f}, redo {:.1f}",
                          floor.min() * 1e3, apply.min() * 1e3, rollback.min() * 1e3, redo.min() * 1e3));
  return report.print();
}

}  // namespace
}  // namespace vexa::bench

int main(int argc, char** argv) {
  return vexa::bench::bench_main(argc, argv, "vexa-bench-runs", vexa::bench::kDefaultRounds, vexa::bench::run);
}
