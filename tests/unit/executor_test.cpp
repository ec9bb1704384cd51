// The change executor over a real database file and the demo directory: the decision of apply,
// rollback and redo against the values the directory holds, third-party edits between the steps,
// the progress reports, a storage failure in the middle of a run and the redo that finishes it,
// and modifications whose outcome the directory left open.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/ad/demo_data.hpp"
#include "core/ad/mock/mock_directory.hpp"
#include "core/changes/change_recorder.hpp"
#include "core/changes/executor.hpp"
#include "core/changes/runs_store.hpp"
#include "core/model/try.hpp"
#include "core/storage/queries.hpp"
#include "core/storage/schema.hpp"
#include "support/temp_dir.hpp"

namespace vexa::core::changes {
namespace {

using Attributes = std::map<std::string, std::vector<std::string>>;
using Values = std::vector<std::string>;

constexpr const char* kIdentity = "MUSTER\\demo.admin";

ad::Connection demo_connection() {
  return {ad::ProviderKind::Demo, "MUSTER.TEST", "in-memory", "DC=muster,DC=test", kIdentity,
          std::string(ad::kDemoTransportLabel), "2026-01-01T00:00:00.000Z", "demo:muster"};
}

std::string dn_of(int n) { return fmt::format("CN=User {},OU=Sales,DC=muster,DC=test", n); }

// The demo directory as the executor sees it, with two additions for the tests: it notes every
// call made while the database lock is held, and it can play a transport that fails a
// modification (after passing it on to the directory, or not) and then loses every later read.
class ScriptedDirectory final : public ad::DirectoryProvider {
 public:
  struct Fault {
    bool forward = false;  // the directory receives the modification before the failure
    std::string failure;
    bool reads_fail_afterwards = false;
  };

  ScriptedDirectory(std::shared_ptr<ad::DirectoryProvider> inner, const std::atomic<bool>& db_held,
                    int& calls_under_db_lock)
      : inner_(std::move(inner)), db_held_(db_held), calls_under_db_lock_(calls_under_db_lock) {}

  const ad::Connection& connection() const override { return inner_->connection(); }
  Result<std::vector<model::SnapshotUser>> read_users(std::span<const std::string> attributes) override {
    return inner_->read_users(attributes);
  }
  Result<Values> read_values(std::string_view dn, std::string_view attribute) override {
    note_call();
    if (reads_fail_) return std::unexpected(CoreError::directory("Can't contact LDAP server"));
    return inner_->read_values(dn, attribute);
  }
  using DirectoryProvider::modify;
  ad::ModifyOutcome modify(std::string_view dn, std::string_view attribute, std::optional<std::string_view> remove,
                           std::optional<std::string_view> add, const ad::SentCallback& sent) override {
    note_call();
    std::optional<Fault> fault;
    if (!script.empty()) {
      fault = script.front();
      script.pop_front();
    }
    if (!fault) {
      ad::ModifyOutcome outcome = inner_->modify(dn, attribute, remove, add, sent);
      if (meanwhile) std::exchange(meanwhile, nullptr)();
      return outcome;
    }
    // A failure answered after the request went out.
    if (sent) sent();
    if (fault->forward) {
      EXPECT_TRUE(inner_->modify(dn, attribute, remove, add).is_applied());
    }
    if (while_faulted) std::exchange(while_faulted, {})();
    reads_fail_ = fault->reads_fail_afterwards;
    return ad::ModifyOutcome::failed(fault->failure);
  }
  void close() override {}

  std::deque<std::optional<Fault>> script;  // one entry per modification; none: no fault
  // Runs once, after the directory made the next modification and before its answer arrives.
  std::function<void()> meanwhile;
  // Runs once, inside the next faulted modification, before its answer is given.
  std::function<void()> while_faulted;

 private:
  void note_call() {
    if (db_held_) ++calls_under_db_lock_;
  }

  std::shared_ptr<ad::DirectoryProvider> inner_;
  const std::atomic<bool>& db_held_;
  int& calls_under_db_lock_;
  bool reads_fail_ = false;
};

// Project 'p', plan 'pl' and snapshot 1 of the demo directory; each test brings its directory.
class ExecutorTest : public ::testing::Test {
 protected:
  ExecutorTest()
      : db(std::move(*storage::open_database(tmp / "vexa-orrin.db"))),
        access([this](const std::function<void(storage::Database&)>& work) {
          {
            const std::lock_guard lock(db_mutex);
            db_held = true;
            work(db);
            db_held = false;
          }
          if (after_each_hold) after_each_hold();
        }) {
    exec(R"(INSERT INTO projects VALUES ('p', 'P', '{"server":"","domain":"d","username":"u"}', 't', 't');
            INSERT INTO plans VALUES ('pl', 'p', 'Plan', 't', 't');
            INSERT INTO snapshots (id, project_id, provider, domain, server, base_dn, taken_at, user_count)
                VALUES (1, 'p', 'demo', 'MUSTER.TEST', 'in-memory', 'DC=muster,DC=test',
                                          '2026-01-01T00:00:00.000Z', 0);)");
  }
  ~ExecutorTest() override { EXPECT_EQ(calls_under_db_lock, 0) << "the directory was called under the db lock"; }

  void exec(const std::string& sql) { ASSERT_TRUE(db.exec(sql)) << sql; }

  // Users User 0, User 1, ... with the given attributes.
  void use_users(const std::vector<Attributes>& attributes) {
    std::vector<model::SnapshotUser> users;
    for (std::size_t n = 0; n < attributes.size(); ++n) {
      users.push_back({dn_of(static_cast<int>(n)), fmt::format("User {}", n), fmt::format("user{}", n), attributes[n]});
    }
    use_directory(std::make_shared<ad::mock::MockDirectory>(demo_connection(), std::move(users)));
  }
  void use_directory(std::shared_ptr<ad::DirectoryProvider> inner) {
    plain = inner;
    directory = std::make_shared<ScriptedDirectory>(std::move(inner), db_held, calls_under_db_lock);
  }

  std::int64_t make_run(const std::vector<NewRunChange>& changes, std::string executed_by = kIdentity) {
    const NewRun run{"p", "pl", "Plan", 1, "MUSTER.TEST", std::move(executed_by), changes, "demo:muster"};
    auto id = access.with_lock([&](storage::Database& d) { return create_run(d, run); });
    EXPECT_TRUE(id) << (id ? "" : id.error().text());
    return id.value_or(0);
  }

  std::vector<RunChange> changes_in(std::int64_t run_id, std::initializer_list<ChangeState> states) {
    auto all = access.with_lock([&](storage::Database& d) { return list_run_changes(d, run_id); });
    EXPECT_TRUE(all);
    std::vector<RunChange> kept;
    for (RunChange& c : *all) {
      if (std::ranges::find(states, c.state) != states.end()) kept.push_back(std::move(c));
    }
    return kept;
  }

  Result<changes::Run> execute(std::int64_t run_id, std::vector<RunChange> changes, RunAction mode) {
    const ExecutorContext context{directory, access, [this](const RunProgress& p) { progress.push_back(p); }};
    return execute_changes(context, run_id, std::move(changes), mode);
  }
  // As the commands do it: the run's changes read, and the selection of the mode executed.
  Result<changes::Run> run_as_command(std::int64_t run_id, RunAction mode) {
    auto all = access.with_lock([&](storage::Database& d) { return list_run_changes(d, run_id); });
    if (!all) return std::unexpected(all.error());
    auto open = access.with_lock([&](storage::Database& d) { return changes_with_open_sends(d, run_id); });
    if (!open) return std::unexpected(open.error());
    return execute(run_id, select_changes(std::move(*all), mode, *open), mode);
  }

  // A modification of change `change_id` that went out without its outcome being recorded, as a
  // process killed in between leaves it in the journal.
  void journal_send(std::int64_t change_id, std::string_view action, bool target_added, std::string_view executed_by,
                    const Values& met) {
    exec(fmt::format("INSERT INTO sends (change_id, action, target_added, executed_by, values_met) VALUES "
                     "({}, '{}', {}, '{}', '{}')",
                     change_id, action, target_added ? 1 : 0, executed_by, nlohmann::json(met).dump()));
  }
  // The action of the change's open send; none when it has none.
  std::optional<RunAction> open_send(std::int64_t change_id) {
    return access.with_lock([&](storage::Database& d) -> std::optional<RunAction> {
      auto stmt = d.prepare("SELECT action FROM sends WHERE change_id = ?1 AND open = 1");
      EXPECT_TRUE(stmt && stmt->bind(1, change_id));
      const auto row = stmt->step();
      if (!row || !*row) return std::nullopt;
      return parse_run_action(stmt->text(0).value_or(""));
    });
  }
  Result<changes::Run> apply(std::int64_t run_id) { return run_as_command(run_id, RunAction::Apply); }
  Result<changes::Run> roll_back(std::int64_t run_id) { return run_as_command(run_id, RunAction::Rollback); }
  Result<changes::Run> redo(std::int64_t run_id) { return run_as_command(run_id, RunAction::Redo); }

  // What the directory holds, read past the scripted transport.
  Values values(const std::string& dn, const std::string& attribute) {
    auto got = plain->read_values(dn, attribute);
    EXPECT_TRUE(got);
    Values sorted = got.value_or(Values{});
    std::ranges::sort(sorted);
    return sorted;
  }

  std::vector<AuditEntry> audit(std::int64_t run_id) {
    return access.with_lock([&](storage::Database& d) -> std::vector<AuditEntry> {
      auto stmt = d.prepare(
          "SELECT id, run_id, change_id, ts, action, executed_by, user_dn, display_name, attribute, before_value, "
          "after_value, group_id, result, message FROM audit_log WHERE run_id = ?1 ORDER BY id");
      EXPECT_TRUE(stmt && stmt->bind(1, run_id));
      auto rows = storage::collect_rows(*stmt, &map_audit_row);
      EXPECT_TRUE(rows);
      return rows.value_or(std::vector<AuditEntry>{});
    });
  }

  test::TempDir tmp;
  storage::Database db;
  std::mutex db_mutex;
  std::atomic<bool> db_held = false;
  DatabaseAccess access;
  int calls_under_db_lock = 0;
  // Runs after each hold of the db lock, without it: where someone else's edit can fall.
  std::function<void()> after_each_hold;
  std::shared_ptr<ad::DirectoryProvider> plain;  // the directory itself
  std::shared_ptr<ScriptedDirectory> directory;  // the executor's view of it
  std::vector<RunProgress> progress;
};

NewRunChange change_of(int n, std::string attribute, std::string old_value, std::string new_value) {
  return {dn_of(n), fmt::format("User {}", n), std::move(attribute), std::move(old_value), std::move(new_value), "g1"};
}

struct Expected {
  ChangeState state;
  bool target_added;
  std::optional<std::string> message;
};

void expect_change(const RunChange& change, const Expected& expected) {
  EXPECT_EQ(change_state_text(change.state), change_state_text(expected.state));
  EXPECT_EQ(change.target_added, expected.target_added);
  EXPECT_EQ(change.message, expected.message);
}

TEST_F(ExecutorTest, ApplyDecidesByTheCurrentValues) {
  struct Case {
    const char* what;
    Attributes user;  // User 0
    std::string attribute, old_value, new_value;
    Expected outcome;
    AuditResult result;
    Values after;
  };
  const std::vector<Case> cases{
      {"the old value is replaced", {{"department", {"sales dept"}}}, "department", "sales dept", "Sales Dept",
       {ChangeState::Applied, true, std::nullopt}, AuditResult::Success, {"Sales Dept"}},
      {"the target is there in another case: only the old value goes",
       {{"departmentNumber", {"Sales Dept", "SALES"}}}, "departmentNumber", "Sales Dept", "Sales",
       {ChangeState::Applied, false, std::nullopt}, AuditResult::Success, {"SALES"}},
      {"the target is there exactly: only the old value goes", {{"departmentNumber", {"Sales Dept", "Sales"}}},
       "departmentNumber", "Sales Dept", "Sales", {ChangeState::Applied, false, std::nullopt}, AuditResult::Success,
       {"Sales"}},
      {"old and new differ in case only", {{"department", {"sales"}}}, "department", "sales", "Sales",
       {ChangeState::Applied, true, std::nullopt}, AuditResult::Success, {"Sales"}},
      {"someone changed the value", {{"department", {"Marketing"}}}, "department", "sales dept", "Sales Dept",
       {ChangeState::Conflict, false,
        "Expected 'sales dept', current: 'Marketing'. The value was changed outside this normalization run."},
       AuditResult::Conflict, {"Marketing"}},
      {"the old value is there in another case only", {{"department", {"SALES DEPT"}}}, "department", "sales dept",
       "Sales Dept",
       {ChangeState::Conflict, false,
        "Expected 'sales dept', current: 'SALES DEPT'. The value was changed outside this normalization run."},
       AuditResult::Conflict, {"SALES DEPT"}},
      {"no value at all", {{"title", {"x"}}}, "department", "sales dept", "Sales Dept",
       {ChangeState::Conflict, false,
        "Expected 'sales dept', current: (empty). The value was changed outside this normalization run."},
       AuditResult::Conflict, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    use_users({c.user});
    const std::int64_t run_id = make_run({change_of(0, c.attribute, c.old_value, c.new_value)});
    auto run = apply(run_id);
    ASSERT_TRUE(run) << run.error().text();
    const auto changes = changes_in(run_id, {c.outcome.state});
    ASSERT_EQ(changes.size(), 1u);
    expect_change(changes[0], c.outcome);
    EXPECT_EQ(values(dn_of(0), c.attribute), c.after);

    const auto entries = audit(run_id);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].action, RunAction::Apply);
    EXPECT_EQ(entries[0].change_id, changes[0].id);
    EXPECT_EQ(entries[0].before_value, c.old_value);
    EXPECT_EQ(entries[0].after_value, c.new_value);
    EXPECT_EQ(audit_result_text(entries[0].result), audit_result_text(c.result));
    EXPECT_EQ(entries[0].message, c.outcome.message);
  }
}

TEST_F(ExecutorTest, ApplyToAnObjectThatIsGoneFails) {
  use_users({{{"department", {"x"}}}});
  const std::int64_t run_id = make_run({change_of(7, "department", "x", "X")});
  auto run = apply(run_id);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->status, RunStatus::Failed);
  expect_change(changes_in(run_id, {ChangeState::Failed}).at(0),
                {ChangeState::Failed, false, fmt::format("Not found: object {}", dn_of(7))});
  EXPECT_EQ(audit(run_id).at(0).result, AuditResult::Failed);
}

TEST_F(ExecutorTest, RollbackNeverOverwritesWhatChangedAfterTheRun) {
  struct Case {
    const char* what;
    Attributes user;
    std::string attribute, old_value, new_value;
    std::optional<std::pair<std::string, std::string>> edit_after_apply;  // someone replaces first by second
    Expected outcome;
    Values after;
  };
  const std::vector<Case> cases{
      {"the added value is taken away, the old one comes back", {{"department", {"sales dept"}}}, "department",
       "sales dept", "Sales Dept", std::nullopt, {ChangeState::RolledBack, true, std::nullopt}, {"sales dept"}},
      {"a target that was there exactly stays", {{"departmentNumber", {"Sales Dept", "Sales"}}}, "departmentNumber",
       "Sales Dept", "Sales", std::nullopt, {ChangeState::RolledBack, false, std::nullopt}, {"Sales", "Sales Dept"}},
      {"a target that was there in another case is not the new value",
       {{"departmentNumber", {"Sales Dept", "SALES"}}}, "departmentNumber", "Sales Dept", "Sales", std::nullopt,
       {ChangeState::RollbackConflict, false,
        "Expected 'Sales', current: 'SALES'. The value was changed after this run."},
       {"SALES"}},
      {"someone changed the new value", {{"department", {"sales dept"}}}, "department", "sales dept", "Sales Dept",
       std::pair<std::string, std::string>{"Sales Dept", "Vertrieb"},
       {ChangeState::RollbackConflict, true,
        "Expected 'Sales Dept', current: 'Vertrieb'. The value was changed after this run."},
       {"Vertrieb"}},
      {"someone put the old value back beside the new one", {{"departmentNumber", {"D-100"}}}, "departmentNumber",
       "D-100", "D100", std::pair<std::string, std::string>{"", "d-100"},
       {ChangeState::RollbackConflict, true, "'D-100' already exists again on this object."}, {"D100", "d-100"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    use_users({c.user});
    const std::int64_t run_id = make_run({change_of(0, c.attribute, c.old_value, c.new_value)});
    ASSERT_TRUE(apply(run_id));
    ASSERT_EQ(changes_in(run_id, {ChangeState::Applied}).size(), 1u);
    if (c.edit_after_apply) {
      const auto& [from, to] = *c.edit_after_apply;
      ASSERT_TRUE(directory
                      ->modify(dn_of(0), c.attribute,
                               from.empty() ? std::nullopt : std::optional<std::string_view>(from), to)
                      .is_applied());
    }
    auto run = roll_back(run_id);
    ASSERT_TRUE(run) << run.error().text();
    expect_change(changes_in(run_id, {c.outcome.state}).at(0), c.outcome);
    EXPECT_EQ(values(dn_of(0), c.attribute), c.after);

    const auto entries = audit(run_id);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].action, RunAction::Rollback);
    EXPECT_EQ(entries[1].before_value, c.new_value);
    EXPECT_EQ(entries[1].after_value, c.old_value);
    EXPECT_EQ(entries[1].result, audit_result_of(c.outcome.state));
  }
}

// A third party edits the generated demo directory between the run's creation and the apply, and
// again between the apply and the rollback; the run never overwrites those edits and the redo
// applies the rest again. Values are checked as the directory holds them.
TEST_F(ExecutorTest, ThirdPartyEditsOnTheDemoDirectoryAreKept) {
  use_directory(ad::mock::generate_demo_directory());
  const std::vector<std::string> names{"department"};
  auto users = directory->read_users(names);
  ASSERT_TRUE(users);
  std::vector<NewRunChange> planned;
  for (const model::SnapshotUser& user : *users) {
    const auto found = user.attributes.find("department");
    if (found != user.attributes.end() && found->second == Values{"Marketng"}) {
      planned.push_back({user.dn, user.display_name, "department", "Marketng", "Marketing", "g1"});
    }
  }
  ASSERT_GE(planned.size(), 3u);
  const std::string first = planned[0].user_dn, second = planned[1].user_dn, last = planned.back().user_dn;
  const std::int64_t run_id = make_run(planned, "MUSTER\\creator");

  ASSERT_TRUE(directory->modify(first, "department", "Marketng", "Werbung").is_applied());
  auto applied = apply(run_id);
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->status, RunStatus::PartiallyApplied);
  EXPECT_EQ(applied->counts.conflict, 1u);
  EXPECT_EQ(applied->counts.applied, planned.size() - 1);
  EXPECT_EQ(applied->executed_by, "MUSTER\\creator");
  EXPECT_EQ(values(first, "department"), Values{"Werbung"});
  EXPECT_EQ(values(second, "department"), Values{"Marketing"});
  EXPECT_EQ(values(last, "department"), Values{"Marketing"});

  ASSERT_TRUE(directory->modify(second, "department", "Marketing", "Vertrieb").is_applied());
  auto rolled_back = roll_back(run_id);
  ASSERT_TRUE(rolled_back);
  EXPECT_EQ(rolled_back->status, RunStatus::PartiallyRolledBack);
  EXPECT_EQ(rolled_back->counts.rollback_conflict, 1u);
  EXPECT_EQ(values(first, "department"), Values{"Werbung"});
  EXPECT_EQ(values(second, "department"), Values{"Vertrieb"});
  EXPECT_EQ(values(last, "department"), Values{"Marketng"});

  auto redone = redo(run_id);
  ASSERT_TRUE(redone);
  EXPECT_EQ(values(first, "department"), Values{"Werbung"});
  EXPECT_EQ(values(second, "department"), Values{"Vertrieb"});
  EXPECT_EQ(values(last, "department"), Values{"Marketing"});
  EXPECT_EQ(redone->counts.applied, planned.size() - 2);
  EXPECT_EQ(redone->counts.conflict, 1u);
  EXPECT_EQ(redone->counts.rollback_conflict, 1u);

  // Every audit entry carries the identity of the connection that executed it.
  for (const AuditEntry& entry : audit(run_id)) EXPECT_EQ(entry.executed_by, kIdentity);
  EXPECT_EQ(audit(run_id).size(), planned.size() + (planned.size() - 1) + (planned.size() - 1));
}

TEST_F(ExecutorTest, ProgressIsReportedOnceBeforeAndOnceAfterEachCommittedChange) {
  std::vector<Attributes> users;
  std::vector<NewRunChange> planned;
  for (int n = 0; n < 5; ++n) {
    users.push_back({{"department", {"a"}}});
    planned.push_back(change_of(n, "department", "a", "A"));
  }
  use_users(users);
  const std::int64_t run_id = make_run(planned);

  // Each report comes without the db lock held and after its change is committed.
  std::vector<std::size_t> audited_at_report;
  const ExecutorContext context{directory, access, [&](const RunProgress& p) {
                                  EXPECT_FALSE(db_held);
                                  progress.push_back(p);
                                  audited_at_report.push_back(audit(run_id).size());
                                }};
  auto run = execute_changes(context, run_id, changes_in(run_id, {ChangeState::Pending}), RunAction::Apply);
  ASSERT_TRUE(run);
  ASSERT_EQ(progress.size(), 6u);
  for (std::uint32_t i = 0; i < 6; ++i) {
    EXPECT_EQ(progress[i], (RunProgress{run_id, RunAction::Apply, i, 5}));
    EXPECT_EQ(audited_at_report[i], i);
  }
  EXPECT_EQ(run->status, RunStatus::Applied);
  EXPECT_TRUE(run->finished_at);

  // An empty list: one report, and the finish time moves.
  progress.clear();
  auto again = execute(run_id, {}, RunAction::Rollback);
  ASSERT_TRUE(again);
  EXPECT_EQ(progress, (std::vector<RunProgress>{{run_id, RunAction::Rollback, 0, 0}}));
  EXPECT_GE(*again->finished_at, *run->finished_at);
  EXPECT_EQ(again->status, RunStatus::Applied);
}

TEST_F(ExecutorTest, AnEmptyRunIsFinishedAndFailed) {
  use_users({});
  const std::int64_t run_id = make_run({});
  auto run = apply(run_id);
  ASSERT_TRUE(run);
  EXPECT_EQ(progress, (std::vector<RunProgress>{{run_id, RunAction::Apply, 0, 0}}));
  EXPECT_TRUE(run->finished_at);
  EXPECT_EQ(run->status, RunStatus::Failed);
}

class ExecutorStorageFailureTest : public ExecutorTest {
 protected:
  // Five users holding department "a"; the run replaces each by "A". The third audit insert fails.
  void SetUp() override {
    std::vector<Attributes> users(5, Attributes{{"department", {"a"}}});
    std::vector<NewRunChange> planned;
    for (int n = 0; n < 5; ++n) planned.push_back(change_of(n, "department", "a", "A"));
    use_users(users);
    run_id = make_run(planned);
    exec(R"(CREATE TRIGGER fail_third_audit BEFORE INSERT ON audit_log WHEN (SELECT COUNT(*) FROM audit_log) = 2
            BEGIN SELECT RAISE(ABORT, 'disk full (test)'); END;)");
  }

  std::vector<std::string> departments() {
    std::vector<std::string> out;
    for (int n = 0; n < 5; ++n) out.push_back(fmt::format("{}", fmt::join(values(dn_of(n), "department"), "|")));
    return out;
  }

  std::int64_t run_id = 0;
};

TEST_F(ExecutorStorageFailureTest, StopsAtOnceAndARedoFinishesTheRun) {
  auto failed = apply(run_id);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), CoreError::storage("disk full (test)"));
  // Reports for the two recorded changes only; the third was undone in the directory, so that
  // its stored state (pending) is true.
  EXPECT_EQ(progress.size(), 3u);
  EXPECT_EQ(departments(), (std::vector<std::string>{"A", "A", "a", "a", "a"}));
  EXPECT_EQ(changes_in(run_id, {ChangeState::Applied}).size(), 2u);
  EXPECT_EQ(changes_in(run_id, {ChangeState::Pending}).size(), 3u);
  EXPECT_EQ(audit(run_id).size(), 2u);
  auto run = access.with_lock([&](storage::Database& d) { return get_run(d, run_id); });
  ASSERT_TRUE(run);
  EXPECT_EQ(run->finished_at, std::nullopt);
  EXPECT_EQ(run->status, RunStatus::InProgress);

  exec("DROP TRIGGER fail_third_audit");
  auto redone = redo(run_id);
  ASSERT_TRUE(redone) << redone.error().text();
  EXPECT_EQ(redone->status, RunStatus::Applied);
  EXPECT_EQ(redone->counts.applied, 5u);
  EXPECT_EQ(departments(), (std::vector<std::string>{"A", "A", "A", "A", "A"}));
  EXPECT_EQ(audit(run_id).size(), 5u);

  // Nothing was lost: the whole run rolls back.
  auto rolled_back = roll_back(run_id);
  ASSERT_TRUE(rolled_back);
  EXPECT_EQ(rolled_back->status, RunStatus::RolledBack);
  EXPECT_EQ(departments(), (std::vector<std::string>{"a", "a", "a", "a", "a"}));
}

TEST_F(ExecutorStorageFailureTest, AChangeThatCannotBeUndoneIsNamedInTheError) {
  // Three modifications pass; the fourth, the undo of the unrecorded third change, is refused.
  directory->script = {std::nullopt, std::nullopt, std::nullopt,
                       ScriptedDirectory::Fault{false, "Insufficient access rights: no"}};
  auto failed = apply(run_id);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            CoreError::storage(fmt::format("disk full (test). The change of department on {} is in the directory "
                                           "but could not be recorded.",
                                           dn_of(2))));
  EXPECT_EQ(departments(), (std::vector<std::string>{"A", "A", "A", "a", "a"}));
}

// The directory answers a modification with Failed although it may have made it (a time-out, a
// connection lost after the request was sent).
TEST_F(ExecutorTest, AFailedModificationIsCheckedAgainstTheDirectory) {
  struct Case {
    const char* what;
    ScriptedDirectory::Fault fault;
    Expected outcome;
    Values after;
  };
  const std::vector<Case> cases{
      {"refused: nothing happened", {false, "Insufficient access rights: no", false},
       {ChangeState::Failed, false, "Insufficient access rights: no"}, {"a"}},
      {"made, then the answer timed out", {true, "timeout: Timed out", false},
       {ChangeState::Applied, true, "The directory reported a failure (timeout: Timed out), but the change is in effect."},
       {"A"}},
      {"sent, then the connection was lost", {true, "timeout: Timed out", true},
       {ChangeState::Failed, false,
        "timeout: Timed out. The outcome is unknown: the directory may have applied this change."},
       {"A"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    use_users({{{"department", {"a"}}}});
    directory->script = {c.fault};
    const std::int64_t run_id = make_run({change_of(0, "department", "a", "A")});
    ASSERT_TRUE(apply(run_id));
    expect_change(changes_in(run_id, {c.outcome.state}).at(0), c.outcome);
    EXPECT_EQ(audit(run_id).at(0).result, audit_result_of(c.outcome.state));
    EXPECT_EQ(values(dn_of(0), "department"), c.after);
  }
}

TEST_F(ExecutorTest, ARollbackThatTimedOutButTookEffectIsRolledBack) {
  use_users({{{"department", {"a"}}}});
  const std::int64_t run_id = make_run({change_of(0, "department", "a", "A")});
  ASSERT_TRUE(apply(run_id));
  directory->script = {ScriptedDirectory::Fault{true, "timeout: Timed out", false}};
  auto run = roll_back(run_id);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->status, RunStatus::RolledBack);
  expect_change(changes_in(run_id, {ChangeState::RolledBack}).at(0),
                {ChangeState::RolledBack, true,
                 "The directory reported a failure (timeout: Timed out), but the change is in effect."});
  EXPECT_EQ(values(dn_of(0), "department"), Values{"a"});
}

// What a process that ended between a modification and its record leaves behind: the send in the
// journal (appended as the request went out), and the directory as the modification left it or
// not, or as someone else changed it since. The next execution settles it on the values it reads:
// a modification in effect is recorded as made, under the identity sent with it; one that is not
// is closed; values that are neither keep the send open, and the change is met as its recorded
// state says.
TEST_F(ExecutorTest, AChangeCutOffBetweenItsModificationAndItsRecordIsSettledByTheNextExecution) {
  struct Case {
    const char* what;
    ChangeState state;  // as recorded before the cut-off execution
    bool target_added;
    const char* sent;  // the cut-off execution's action
    Values met;        // the values its modification met
    Values held;       // what the directory holds after the cut-off
    RunAction next;
    Expected settled;                     // the change after the next execution
    std::optional<RunAction> still_open;  // its send afterwards
    Values after;                         // the directory after it
    std::size_t successes;                // success entries of the change, all executions together
  };
  constexpr const char* kFound =
      "The change was found in effect in the directory: its earlier execution ended before the outcome was recorded.";
  constexpr const char* kCutOffBy = "MUSTER\\cut.off";
  const std::vector<Case> cases{
      {"apply in effect, then redo", ChangeState::Pending, false, "apply", {"a"}, {"A"}, RunAction::Redo,
       {ChangeState::Applied, true, kFound}, std::nullopt, {"A"}, 1},
      {"apply in effect, then rollback", ChangeState::Pending, false, "apply", {"a"}, {"A"}, RunAction::Rollback,
       {ChangeState::RolledBack, true, std::nullopt}, std::nullopt, {"a"}, 2},
      {"apply that never arrived, then redo", ChangeState::Pending, false, "apply", {"a"}, {"a"}, RunAction::Redo,
       {ChangeState::Applied, true, std::nullopt}, std::nullopt, {"A"}, 1},
      {"apply that never arrived, then rollback", ChangeState::Pending, false, "apply", {"a"}, {"a"},
       RunAction::Rollback, {ChangeState::Pending, false, std::nullopt}, std::nullopt, {"a"}, 0},
      {"rollback in effect, then rollback", ChangeState::Applied, true, "rollback", {"A"}, {"a"}, RunAction::Rollback,
       {ChangeState::RolledBack, true, kFound}, std::nullopt, {"a"}, 1},
      {"rollback in effect, then redo", ChangeState::Applied, true, "rollback", {"A"}, {"a"}, RunAction::Redo,
       {ChangeState::Applied, true, std::nullopt}, std::nullopt, {"A"}, 2},
      {"redo of a conflict in effect, then rollback", ChangeState::Conflict, false, "redo", {"a"}, {"A"},
       RunAction::Rollback, {ChangeState::RolledBack, true, std::nullopt}, std::nullopt, {"a"}, 2},
      {"apply, then changed by someone else, then redo", ChangeState::Pending, false, "apply", {"a"}, {"Marketing"},
       RunAction::Redo,
       {ChangeState::Conflict, false,
        "Expected 'a', current: 'Marketing'. The value was changed outside this normalization run."},
       RunAction::Apply, {"Marketing"}, 0},
      {"apply, then changed by someone else, then rollback: left pending, as recorded", ChangeState::Pending, false,
       "apply", {"a"}, {"Marketing"}, RunAction::Rollback, {ChangeState::Pending, false, std::nullopt},
       RunAction::Apply, {"Marketing"}, 0},
      {"rollback, then changed by someone else, then redo: left applied, as recorded", ChangeState::Applied, true,
       "rollback", {"A"}, {"Marketing"}, RunAction::Redo, {ChangeState::Applied, true, std::nullopt},
       RunAction::Rollback, {"Marketing"}, 0},
      {"rollback, then changed by someone else, then rollback", ChangeState::Applied, true, "rollback", {"A"},
       {"Marketing"}, RunAction::Rollback,
       {ChangeState::RollbackConflict, true,
        "Expected 'A', current: 'Marketing'. The value was changed after this run."},
       RunAction::Rollback, {"Marketing"}, 0},
      {"apply, then the new value put beside the old one, then redo: superseded", ChangeState::Pending, false, "apply",
       {"a"}, {"a", "A"}, RunAction::Redo, {ChangeState::Applied, false, std::nullopt}, std::nullopt, {"A"}, 1},
      {"apply, then the new value put beside the old one, then rollback: left pending", ChangeState::Pending, false,
       "apply", {"a"}, {"a", "A"}, RunAction::Rollback, {ChangeState::Pending, false, std::nullopt},
       RunAction::Apply, {"A", "a"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    use_users({{{"departmentNumber", c.held}}});
    const std::int64_t run_id = make_run({change_of(0, "departmentNumber", "a", "A")});
    exec(fmt::format("UPDATE run_changes SET state = '{}', target_added = {} WHERE run_id = {}",
                     change_state_text(c.state), c.target_added ? 1 : 0, run_id));
    journal_send(changes_in(run_id, {c.state}).at(0).id, c.sent, true, kCutOffBy, c.met);
    ASSERT_TRUE(run_as_command(run_id, c.next));
    const std::vector<RunChange> all = changes_in(run_id, {c.settled.state});
    ASSERT_EQ(all.size(), 1u);
    expect_change(all[0], c.settled);
    EXPECT_EQ(open_send(all[0].id), c.still_open);
    EXPECT_EQ(values(dn_of(0), "departmentNumber"), c.after);
    EXPECT_EQ(std::ranges::count(audit(run_id), AuditResult::Success, &AuditEntry::result),
              static_cast<std::ptrdiff_t>(c.successes));
    // The entry of a settled change names whoever sent the modification; the others this execution.
    for (const AuditEntry& entry : audit(run_id)) {
      const bool found = entry.message == std::optional<std::string>(kFound);
      EXPECT_EQ(entry.executed_by, found ? kCutOffBy : kIdentity) << entry.message.value_or("");
    }
  }
}

// A modification that was about to go out when the process ended (nothing in the journal: the
// request never left, or left in the instant before it could be noted), and then someone else made
// exactly that modification by hand. The program cannot show that the value is its own, so it
// never takes it for its own: the change keeps its recorded state, a rollback leaves the other
// administrator's value alone, and a redo meets it as a conflict.
TEST_F(ExecutorTest, SomeoneElsesIdenticalEditIsNeverTakenForAnUnsentModification) {
  struct Case {
    const char* what;
    ChangeState state;  // recorded before the cut-off
    bool target_added;
    std::string from, to;  // the other administrator's edit
    RunAction next;
    Expected settled;
    Values after;
  };
  const std::vector<Case> cases{
      {"an apply cut off, then rollback", ChangeState::Pending, false, "a", "A", RunAction::Rollback,
       {ChangeState::Pending, false, std::nullopt}, {"A"}},
      {"an apply cut off, then redo", ChangeState::Pending, false, "a", "A", RunAction::Redo,
       {ChangeState::Conflict, false,
        "Expected 'a', current: 'A'. The value was changed outside this normalization run."},
       {"A"}},
      {"an undo cut off, then redo", ChangeState::Applied, true, "A", "a", RunAction::Redo,
       {ChangeState::Applied, true, std::nullopt}, {"a"}},
      {"an undo cut off, then rollback", ChangeState::Applied, true, "A", "a", RunAction::Rollback,
       {ChangeState::RollbackConflict, true,
        "Expected 'A', current: 'a'. The value was changed after this run."},
       {"a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    use_users({{{"departmentNumber", {c.from}}}});
    const std::int64_t run_id = make_run({change_of(0, "departmentNumber", "a", "A")});
    exec(fmt::format("UPDATE run_changes SET state = '{}', target_added = {} WHERE run_id = {}",
                     change_state_text(c.state), c.target_added ? 1 : 0, run_id));
    ASSERT_TRUE(plain->modify(dn_of(0), "departmentNumber", c.from, c.to).is_applied());
    ASSERT_TRUE(run_as_command(run_id, c.next));
    const std::vector<RunChange> all = changes_in(run_id, {c.settled.state});
    ASSERT_EQ(all.size(), 1u);
    expect_change(all[0], c.settled);
    EXPECT_EQ(values(dn_of(0), "departmentNumber"), c.after);
    EXPECT_EQ(std::ranges::count(audit(run_id), AuditResult::Success, &AuditEntry::result), 0);
  }
}

// An apply cut off after its modification, and then another run that moved the value on (as a
// second run over the same users would): the cut-off change keeps its send open and is taken as its
// recorded state says through every execution that cannot tell (met as a conflict by a redo, left
// alone by a rollback, which does not select a conflict), and is rolled back once the other run's
// rollback has brought its new value back. Its successful entries alternate, beginning with the
// apply, and name whoever made each modification.
TEST_F(ExecutorTest, ACutOffChangeThatAnotherRunMovedOnIsRolledBackOnceItsValueIsBack) {
  use_users({{{"department", {"Dept 4"}}}, {{"department", {"Dept 5"}}}});
  const std::int64_t run_id =
      make_run({change_of(0, "department", "Dept 4", "Dept 0"), change_of(1, "department", "Dept 5", "Dept 0")});
  ASSERT_TRUE(directory->modify(dn_of(0), "department", "Dept 4", "Dept 0").is_applied());
  const std::int64_t cut_id = changes_in(run_id, {ChangeState::Pending}).at(0).id;
  journal_send(cut_id, "apply", true, "MUSTER\\cut.off", {"Dept 4"});
  // The other run.
  ASSERT_TRUE(directory->modify(dn_of(0), "department", "Dept 0", "Department Zero").is_applied());

  struct Step {
    const char* what;
    std::function<void()> before;
    RunAction mode;
    ChangeState state;                 // of the cut-off change afterwards
    std::optional<RunAction> noted;    // its open send afterwards
    RunStatus status;
    Values held;
  };
  const std::vector<Step> steps{
      {"redo: met as a conflict, as its state says", [] {}, RunAction::Redo, ChangeState::Conflict, RunAction::Apply,
       RunStatus::PartiallyApplied, {"Department Zero"}},
      {"rollback: a conflict is not rolled back", [] {}, RunAction::Rollback, ChangeState::Conflict, RunAction::Apply,
       RunStatus::RolledBack, {"Department Zero"}},
      {"redo again: met as a conflict again", [] {}, RunAction::Redo, ChangeState::Conflict, RunAction::Apply,
       RunStatus::PartiallyApplied, {"Department Zero"}},
      {"the other run rolled back, then rollback: settled as applied and rolled back",
       [&] { ASSERT_TRUE(directory->modify(dn_of(0), "department", "Department Zero", "Dept 0").is_applied()); },
       RunAction::Rollback, ChangeState::RolledBack, std::nullopt, RunStatus::RolledBack, {"Dept 4"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.before();
    auto run = run_as_command(run_id, step.mode);
    ASSERT_TRUE(run) << run.error().text();
    const std::vector<RunChange> all = changes_in(run_id, {ChangeState::Pending, ChangeState::Applied,
                                                           ChangeState::Conflict, ChangeState::RolledBack,
                                                           ChangeState::RollbackConflict});
    ASSERT_EQ(all.size(), 2u);
    const RunChange& cut = all[0];
    EXPECT_EQ(change_state_text(cut.state), change_state_text(step.state));
    EXPECT_EQ(open_send(cut_id), step.noted);
    EXPECT_EQ(run_status_text(run->status), run_status_text(step.status));
    EXPECT_EQ(values(dn_of(0), "department"), step.held);
  }
  EXPECT_EQ(values(dn_of(1), "department"), Values{"Dept 5"});
  std::vector<std::string> trail;
  for (const AuditEntry& e : audit(run_id)) {
    if (e.user_dn == dn_of(0)) {
      trail.push_back(fmt::format("{} {} {}", run_action_text(e.action), audit_result_text(e.result), e.executed_by));
    }
  }
  EXPECT_EQ(trail, (std::vector<std::string>{fmt::format("redo conflict {}", kIdentity),
                                             fmt::format("redo conflict {}", kIdentity),
                                             "apply success MUSTER\\cut.off",
                                             fmt::format("rollback success {}", kIdentity)}));
}

TEST_F(ExecutorTest, AModificationOfUnknownOutcomeKeepsItsSendOpenUntilTheDirectoryCanTell) {
  use_users({{{"department", {"a"}}}});
  const std::int64_t run_id = make_run({change_of(0, "department", "a", "A")});
  // Sent and made, then the connection was lost: the change is failed, its send stays open.
  directory->script = {ScriptedDirectory::Fault{true, "timeout: Timed out", true}};
  ASSERT_TRUE(apply(run_id));
  const RunChange failed = changes_in(run_id, {ChangeState::Failed}).at(0);
  EXPECT_EQ(open_send(failed.id), RunAction::Apply);
  // Still unreadable: the send stays open and the change is not executed.
  auto still = roll_back(run_id);
  ASSERT_TRUE(still);
  EXPECT_EQ(open_send(failed.id), RunAction::Apply);
  EXPECT_EQ(changes_in(run_id, {ChangeState::Failed}).size(), 1u);

  // A new connection to the same directory can tell: the change is in effect, so the rollback
  // undoes it instead of leaving it behind.
  use_directory(plain);
  auto rolled_back = roll_back(run_id);
  ASSERT_TRUE(rolled_back);
  EXPECT_EQ(rolled_back->status, RunStatus::RolledBack);
  EXPECT_EQ(values(dn_of(0), "department"), Values{"a"});
  std::vector<std::string> trail;
  for (const AuditEntry& e : audit(run_id)) {
    trail.push_back(fmt::format("{} {}", run_action_text(e.action), audit_result_text(e.result)));
  }
  EXPECT_EQ(trail, (std::vector<std::string>{"apply failed", "apply success", "rollback success"}));
}

// Reads of the directory are ordered against the sends by the marks they take when they begin:
// a read that began while a modification was out lacks it when its outcome stays unknown, and so
// does one that began before; one that began after the outcome was recorded does not, until the
// change is found in effect and recorded.
TEST_F(ExecutorTest, AnOpenSendOutdatesTheReadsThatBeganBeforeItsModificationWentOut) {
  use_users({{{"department", {"a"}}}});
  const std::int64_t run_id = make_run({change_of(0, "department", "a", "A")});
  const auto marks = [&] {
    return access.with_lock([](storage::Database& d) { return storage::read_marks(d); }).value_or(storage::ReadMarks{-1, -1});
  };
  std::int64_t next_snapshot = 2;
  // A snapshot stored with these marks, and whether it is outdated.
  const auto outdated = [&](const storage::ReadMarks& m) {
    const std::int64_t id = next_snapshot++;
    exec(fmt::format("INSERT INTO snapshots (id, project_id, provider, domain, server, base_dn, taken_at, user_count, "
                     "read_last_audit_id, read_last_send_id) VALUES ({}, 'p', 'demo', 'd', 's', 'b', 't', 0, {}, {})",
                     id, m.last_audit_id, m.last_send_id));
    return access.with_lock([&](storage::Database& d) { return storage::get_snapshot(d, id); }).value().outdated;
  };

  const storage::ReadMarks before = marks();
  storage::ReadMarks during{-1, -1};
  // Sent and made, then the connection was lost: the outcome is unknown and the send stays open.
  directory->script = {ScriptedDirectory::Fault{true, "timeout: Timed out", true}};
  directory->while_faulted = [&] { during = marks(); };
  ASSERT_TRUE(apply(run_id));
  ASSERT_EQ(open_send(changes_in(run_id, {ChangeState::Failed}).at(0).id), RunAction::Apply);
  const storage::ReadMarks after = marks();
  EXPECT_TRUE(outdated(before));
  EXPECT_TRUE(outdated(during));
  EXPECT_FALSE(outdated(after));

  // A connection that can tell finds the change in effect and records it (then rolls it back).
  use_directory(plain);
  ASSERT_TRUE(roll_back(run_id));
  EXPECT_TRUE(outdated(after));
  EXPECT_FALSE(outdated(marks()));
}

// Two executions that read the same changes (two copies of the program on one database): the one
// that comes second finds the rows moved and stops, without a second audit entry or modification.
TEST_F(ExecutorTest, AChangeIsNeverRecordedTwice) {
  use_users({{{"department", {"a"}}}, {{"department", {"b"}}}});
  const std::int64_t run_id = make_run({change_of(0, "department", "a", "A"), change_of(1, "department", "b", "B")});
  const std::vector<RunChange> read_by_second = changes_in(run_id, {ChangeState::Pending});
  ASSERT_TRUE(apply(run_id));
  ASSERT_EQ(audit(run_id).size(), 2u);
  const std::string moved = fmt::format("change #{} of run #{} was changed by another execution meanwhile",
                                        read_by_second[0].id, run_id);
  auto second = execute(run_id, read_by_second, RunAction::Redo);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), CoreError::storage(moved));
  EXPECT_EQ(audit(run_id).size(), 2u);

}

// Someone else changes a value only in case right after one of the executor's holds of the
// database (the demo directory, like the real one, removes a value whatever its case). The read of
// each change comes after every commit that precedes its modification, so the edit is seen and
// kept: the change is a conflict. Cases: after the commit that records the change before; after
// the execution's first hold, before anything is read, with the new value there in another case.
TEST_F(ExecutorTest, AnEditOfCaseMadeAfterACommitIsSeenByTheReadBeforeTheModification) {
  struct Case {
    const char* what;
    std::string attribute;
    std::vector<Attributes> users;
    std::vector<NewRunChange> planned;
    RunAction mode;         // after an apply without edits, for a rollback
    int edited;             // the user whose value is edited
    int after_entries;      // the edit comes once the execution has written this many audit entries
    std::string from, to;   // the edit
    Expected outcome;       // of the edited user's change
  };
  const std::vector<NewRunChange> three{change_of(0, "department", "Dept 1", "Dept 0"),
                                        change_of(1, "department", "Dept 2", "Dept 0"),
                                        change_of(2, "department", "Dept 3", "Dept 0")};
  const std::vector<Attributes> departments{
      {{"department", {"Dept 1"}}}, {{"department", {"Dept 2"}}}, {{"department", {"Dept 3"}}}};
  const std::vector<Case> cases{
      {"apply, after the record of the change before", "department", departments, three, RunAction::Apply, 1, 1,
       "Dept 2", "DEPT 2",
       {ChangeState::Conflict, false,
        "Expected 'Dept 2', current: 'DEPT 2'. The value was changed outside this normalization run."}},
      {"rollback, after the record of the change before", "department", departments, three, RunAction::Rollback, 1, 1,
       "Dept 0", "DEPT 0",
       {ChangeState::RollbackConflict, true,
        "Expected 'Dept 0', current: 'DEPT 0'. The value was changed after this run."}},
      {"apply, after the first hold, with the new value there in another case", "departmentNumber",
       {{{"departmentNumber", {"Sales Dept", "SALES"}}}}, {change_of(0, "departmentNumber", "Sales Dept", "Sales")},
       RunAction::Apply, 0, 0, "Sales Dept", "SALES DEPT",
       {ChangeState::Conflict, false,
        "Expected 'Sales Dept', current: 'SALES', 'SALES DEPT'. The value was changed outside this normalization "
        "run."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    use_users(c.users);
    const std::int64_t run_id = make_run(c.planned);
    if (c.mode == RunAction::Rollback) {
      ASSERT_TRUE(apply(run_id));
    }
    bool edited = false;
    const std::size_t entries_before = audit(run_id).size();
    after_each_hold = [&] {
      if (edited) return;
      auto entries = db.prepare("SELECT COUNT(*) FROM audit_log WHERE run_id = ?1");
      ASSERT_TRUE(entries && entries->bind(1, run_id) && entries->step());
      if (entries->integer(0).value_or(0) < static_cast<std::int64_t>(entries_before) + c.after_entries) return;
      edited = true;
      ASSERT_TRUE(plain->modify(dn_of(c.edited), c.attribute, c.from, c.to).is_applied());
    };
    auto run = run_as_command(run_id, c.mode);
    after_each_hold = nullptr;
    ASSERT_TRUE(run) << run.error().text();
    EXPECT_TRUE(edited);
    const Values held = values(dn_of(c.edited), c.attribute);
    EXPECT_NE(std::ranges::find(held, c.to), held.end())
        << "the edit was overwritten: " << fmt::format("{}", fmt::join(held, "|"));
    const auto all = changes_in(run_id, {ChangeState::Applied, ChangeState::Conflict, ChangeState::RolledBack,
                                         ChangeState::RollbackConflict});
    const auto it = std::ranges::find(all, dn_of(c.edited), &RunChange::user_dn);
    ASSERT_NE(it, all.end());
    expect_change(*it, c.outcome);
  }
}

// Two executions on one run (two copies of the program on one database): while the first one's
// modification is on its way back, the second settles the change, finds the modification in
// effect and records it as applied. The first then loses the compare-and-set of its record and
// leaves the directory as it is: the change is the second's, and undoing the modification would
// leave the directory disagreeing with that record.
TEST_F(ExecutorTest, AnExecutionThatLosesTheRowToAnotherLeavesTheDirectoryAsThatOneRecordedIt) {
  use_users({{{"department", {"a"}}}});
  const std::int64_t run_id = make_run({change_of(0, "department", "a", "A")});
  const std::vector<RunChange> read_by_first = changes_in(run_id, {ChangeState::Pending});
  Result<changes::Run> second = std::unexpected(CoreError::storage("not run"));
  directory->meanwhile = [&] { second = run_as_command(run_id, RunAction::Redo); };
  auto first = execute(run_id, read_by_first, RunAction::Apply);
  ASSERT_TRUE(second) << second.error().text();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), CoreError::storage(fmt::format(
                               "change #{} of run #{} was changed by another execution meanwhile",
                               read_by_first[0].id, run_id)));
  EXPECT_EQ(values(dn_of(0), "department"), Values{"A"});
  expect_change(changes_in(run_id, {ChangeState::Applied}).at(0),
                {ChangeState::Applied, true,
                 "The change was found in effect in the directory: its earlier execution ended before the outcome "
                 "was recorded."});
  ASSERT_EQ(audit(run_id).size(), 1u);
  EXPECT_EQ(audit(run_id)[0].result, AuditResult::Success);

  // And the run rolls back as recorded.
  auto rolled_back = roll_back(run_id);
  ASSERT_TRUE(rolled_back);
  EXPECT_EQ(rolled_back->status, RunStatus::RolledBack);
  EXPECT_EQ(values(dn_of(0), "department"), Values{"a"});
}

}  // namespace
}  // namespace vexa::core::changes
