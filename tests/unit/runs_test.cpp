// Runs over a real database file: creation with its changes in one transaction, the reads back,
// the counts and status derived from the changes, the row readers' refusals, the JSON forms, the
// two value helpers, and the directory check of a rollback or redo.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/state.hpp"
#include "core/ad/directory_provider.hpp"
#include "core/changes/database_access.hpp"
#include "core/changes/run_context.hpp"
#include "core/changes/run_records.hpp"
#include "core/changes/runs_store.hpp"
#include "core/changes/values.hpp"
#include "core/model/json_text.hpp"
#include "core/storage/schema.hpp"
#include "support/temp_dir.hpp"

namespace vexa::core::changes {
namespace {

using storage::Database;

// Builds the planned change for user n in OU=Sales: DN, display name, attribute, old value, new
// value and group id. Each n gets its own old and new value, so a stored row can be matched back
// to its plan entry by index.
NewRunChange planned(int n) {
  return {fmt::format("CN=User {},OU=Sales,DC=muster,DC=test", n), fmt::format("User {}", n), "department",
          fmt::format("old {}", n), fmt::format("new {}", n), "g1"};
}

// Project 'p' with plan 'pl' and snapshot 1 read from the demo directory MUSTER.TEST.
class RunStoreTest : public ::testing::Test {
 protected:
  // Opens the database file in the temporary directory and seeds it with two projects, 'p' and
  // 'q', the plan 'pl' of 'p', and snapshot 1 of 'p'. The opened result is dereferenced without a
  // check. It relies on tmp being constructed before db.
  RunStoreTest() : db(std::move(*storage::open_database(tmp / "vexa-orrin.db"))) {
    exec(R"(INSERT INTO projects VALUES ('p', 'P', '{"server":"","domain":"d","username":"u"}', 't', 't');
            INSERT INTO projects VALUES ('q', 'Q', '{"server":"","domain":"d","username":"u"}', 't', 't');
            INSERT INTO plans VALUES ('pl', 'p', 'Plan', 't', 't');
            INSERT INTO snapshots (id, project_id, provider, domain, server, base_dn, taken_at, user_count)
                VALUES (1, 'p', 'demo', 'MUSTER.TEST', 'in-memory', 'DC=muster,DC=test',
                                          '2026-01-01T00:00:00.000Z', 0);)");
  }

  // ASSERT_TRUE in a void helper returns only from this helper, not from the calling test. The
  // streamed SQL names the statement that failed.
  void exec(const std::string& sql) { ASSERT_TRUE(db.exec(sql)) << sql; }

  // Uses EXPECT rather than ASSERT because gtest's ASSERT macros can only be used in functions
  // that return void. This one returns the single COUNT(*) value.
  std::int64_t count(const std::string& table) {
    auto stmt = db.prepare(fmt::format("SELECT COUNT(*) FROM {}", table));
    EXPECT_TRUE(stmt && *stmt->step());
    return *stmt->integer(0);
  }

  // Creates a run of plan 'pl' on snapshot 1 with directory id "demo:one" and the changes
  // planned(0) to planned(changes - 1). A failure is reported with its error text and yields 0.
  // Pass project "q" to make a run of the second project.
  std::int64_t make_run(int changes, std::string project = "p") {
    NewRun run{project, "pl", "Plan", 1, "MUSTER.TEST", "MUSTER\\demo.admin", {}, "demo:one"};
    for (int n = 0; n < changes; ++n) run.changes.push_back(planned(n));
    auto id = create_run(db, run);
    EXPECT_TRUE(id) << (id ? "" : id.error().text());
    return id.value_or(0);
  }

  // tmp is declared before db, so it is constructed first and destroyed last. The directory exists
  // before the file is opened and outlives the open connection.
  test::TempDir tmp;
  Database db;
};

// A new run has one runs row and one run_changes row per planned change. Creation writes nothing
// to the audit log.
TEST_F(RunStoreTest, CreateRunWritesThePendingChangesInOrder) {
  const std::int64_t run_id = make_run(3);
  EXPECT_EQ(count("runs"), 1);
  EXPECT_EQ(count("run_changes"), 3);
  EXPECT_EQ(count("audit_log"), 0);

  auto run = get_run(db, run_id);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->project_id, "p");
  EXPECT_EQ(run->plan_name, "Plan");
  EXPECT_EQ(run->snapshot_id, 1);
  EXPECT_EQ(run->executed_by, "MUSTER\\demo.admin");
  // 24 characters is the length of a UTC timestamp with milliseconds and a trailing Z, the same
  // form as the snapshot's taken_at.
  EXPECT_EQ(run->created_at.size(), 24u);
  EXPECT_EQ(run->finished_at, std::nullopt);
  // The counts are, in order: total, pending, applied, conflict, failed, rolledBack,
  // rollbackConflict, rollbackFailed. A fresh run of three is 3 total and 3 pending, and its
  // missing finish time makes it InProgress.
  EXPECT_EQ(run->counts, (RunCounts{3, 3, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(run->status, RunStatus::InProgress);

  auto changes = list_run_changes(db, run_id);
  ASSERT_TRUE(changes);
  ASSERT_EQ(changes->size(), 3u);
  for (int n = 0; n < 3; ++n) {
    const RunChange& c = (*changes)[static_cast<std::size_t>(n)];
    const NewRunChange p = planned(n);
    EXPECT_EQ(c.run_id, run_id);
    EXPECT_EQ(c.user_dn, p.user_dn);
    // The OU is derived from the DN by dropping its first RDN, so "CN=User
    // 0,OU=Sales,DC=muster,DC=test" gives "OU=Sales,DC=muster,DC=test".
    EXPECT_EQ(c.ou, "OU=Sales,DC=muster,DC=test");
    EXPECT_EQ(c.old_value, p.old_value);
    EXPECT_EQ(c.new_value, p.new_value);
    EXPECT_EQ(c.state, ChangeState::Pending);
    EXPECT_FALSE(c.target_added);
    EXPECT_EQ(c.message, std::nullopt);
    // Every row carries the first row's updated_at, so one time stamp serves the whole creation.
    EXPECT_EQ(c.updated_at, changes->front().updated_at);
    if (n > 0) {
      // Ids rise in insertion order, so the listing returns changes in plan order.
      EXPECT_LT((*changes)[static_cast<std::size_t>(n - 1)].id, c.id);
    }
  }
}

// The trigger aborts the insert made when two changes already exist, that is, the third change.
// The test then checks that neither the run nor the first two changes survive, that the trigger's
// message comes back as a storage error, and that no transaction is left open.
TEST_F(RunStoreTest, CreateRunLeavesNothingWhenAChangeCannotBeStored) {
  exec(R"(CREATE TRIGGER refuse_third BEFORE INSERT ON run_changes WHEN (SELECT COUNT(*) FROM run_changes) = 2
          BEGIN SELECT RAISE(ABORT, 'refused by test'); END;)");
  NewRun run{"p", "pl", "Plan", 1, "MUSTER.TEST", "me", {planned(0), planned(1), planned(2)}, "demo:one"};
  auto id = create_run(db, run);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error(), CoreError::storage("refused by test"));
  EXPECT_EQ(count("runs"), 0);
  EXPECT_EQ(count("run_changes"), 0);
  EXPECT_FALSE(db.in_transaction());

  // A project that does not exist is refused by the foreign key, again without a trace.
  exec("DROP TRIGGER refuse_third");
  // With the trigger gone, the only obstacle left is the unknown project id, which the foreign key
  // refuses.
  run.project_id = "nope";
  ASSERT_FALSE(create_run(db, run));
  EXPECT_EQ(count("runs"), 0);
}

// Worked example: states applied, applied, conflict on a finished run give total 3, applied 2,
// conflict 1, and PartiallyApplied. A conflict row beside rollbacks is left out of the rollback
// verdict, so rolledBack, rolledBack, conflict still reads RolledBack. A finished run with no
// changes is Failed, and any pending change keeps a run InProgress.
TEST_F(RunStoreTest, StatusFollowsTheStatesAndTheFinishTime) {
  struct Case {
    std::vector<const char*> states;
    bool finished;
    RunCounts counts;
    RunStatus status;
  };
  const std::vector<Case> cases{
      {{"applied", "applied", "applied"}, true, {3, 0, 3, 0, 0, 0, 0, 0}, RunStatus::Applied},
      {{"applied", "applied", "conflict"}, true, {3, 0, 2, 1, 0, 0, 0, 0}, RunStatus::PartiallyApplied},
      {{"conflict", "failed", "conflict"}, true, {3, 0, 0, 2, 1, 0, 0, 0}, RunStatus::Failed},
      {{"applied", "applied", "applied"}, false, {3, 0, 3, 0, 0, 0, 0, 0}, RunStatus::InProgress},
      {{"applied", "pending", "rolledBack"}, true, {3, 1, 1, 0, 0, 1, 0, 0}, RunStatus::InProgress},
      {{"rolledBack", "rolledBack", "rolledBack"}, true, {3, 0, 0, 0, 0, 3, 0, 0}, RunStatus::RolledBack},
      {{"rolledBack", "rolledBack", "rollbackConflict"}, true, {3, 0, 0, 0, 0, 2, 1, 0},
       RunStatus::PartiallyRolledBack},
      {{"rolledBack", "rollbackFailed", "rolledBack"}, true, {3, 0, 0, 0, 0, 2, 0, 1},
       RunStatus::PartiallyRolledBack},
      {{"rolledBack", "rolledBack", "conflict"}, true, {3, 0, 0, 1, 0, 2, 0, 0}, RunStatus::RolledBack},
      {{"rollbackFailed", "applied"}, true, {2, 0, 1, 0, 0, 0, 0, 1}, RunStatus::Applied},
      {{}, true, {0, 0, 0, 0, 0, 0, 0, 0}, RunStatus::Failed},
      {{}, false, {0, 0, 0, 0, 0, 0, 0, 0}, RunStatus::InProgress},
      // A state text this program does not know counts as failed, in the total too.
      {{"Applied", "applied"}, true, {2, 0, 1, 0, 1, 0, 0, 0}, RunStatus::PartiallyApplied},
  };
  for (const Case& c : cases) {
    // Each case adds a fresh run to the same database. The states are then written by plain SQL,
    // bypassing the store, so unknown texts such as "Applied" reach the reader.
    const std::int64_t run_id = make_run(static_cast<int>(c.states.size()));
    auto changes = list_run_changes(db, run_id);
    ASSERT_TRUE(changes);
    for (std::size_t i = 0; i < c.states.size(); ++i) {
      exec(fmt::format("UPDATE run_changes SET state = '{}' WHERE id = {}", c.states[i], (*changes)[i].id));
    }
    // Only the presence of finished_at matters here; any text, 'now' included, marks the run as
    // finished.
    if (c.finished) exec(fmt::format("UPDATE runs SET finished_at = 'now' WHERE id = {}", run_id));
    auto run = get_run(db, run_id);
    ASSERT_TRUE(run);
    SCOPED_TRACE(fmt::format("{} finished={}", fmt::join(c.states, ","), c.finished));
    EXPECT_EQ(run->counts, c.counts);
    // Compared as texts, so a mismatch prints readable status names.
    EXPECT_EQ(run_status_text(run->status), run_status_text(c.status));
  }
}

TEST_F(RunStoreTest, ReadsRefuseWhatTheyCannotReadAndFindWhatIsThere) {
  // A missing run is a not-found error naming "run #<id>". Listing the changes of a missing run,
  // by contrast, gives an empty list, not an error.
  EXPECT_EQ(get_run(db, 99).error(), CoreError::not_found("run #99"));
  EXPECT_EQ(fmt_core_error(get_run(db, 42).error()), "Not found: run #42");
  EXPECT_TRUE(list_run_changes(db, 99)->empty());

  const std::int64_t first = make_run(1);
  const std::int64_t other = make_run(1, "q");
  const std::int64_t second = make_run(2);
  // query_runs takes a SQL clause on the runs alias r with one bound parameter ?1. It returns
  // newest runs first, so second comes before first, and project 'q''s run is kept out of 'p''s
  // list.
  auto runs = query_runs(db, "WHERE r.project_id = ?1", std::string_view("p"));
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 2u);
  EXPECT_EQ((*runs)[0].id, second);
  EXPECT_EQ((*runs)[1].id, first);
  EXPECT_TRUE(query_runs(db, "WHERE r.project_id = ?1", std::string_view("none"))->empty());
  EXPECT_EQ(query_runs(db, "WHERE r.project_id = ?1", std::string_view("q"))->front().id, other);

  // list_run_changes refuses a state text it does not know and names it. get_run counts the same
  // text as failed, as the status cases show.
  exec(fmt::format("UPDATE run_changes SET state = 'Applied' WHERE run_id = {}", second));
  EXPECT_EQ(list_run_changes(db, second).error(), CoreError::storage("unknown change state 'Applied'"));
  // Stores plan_name as a blob literal, so the column is not text. get_run refuses such a row with
  // the column's name.
  exec(fmt::format("UPDATE runs SET plan_name = x'35' WHERE id = {}", first));
  auto unreadable = get_run(db, first);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(), CoreError::storage("column plan_name is not text"));
}

// Audit actions and results are matched exactly, in lower case. An unknown value fails with its
// own text in the message.
TEST_F(RunStoreTest, AuditRowsWithUnknownActionOrResultFail) {
  const std::int64_t run_id = make_run(1);
  const std::int64_t change_id = list_run_changes(db, run_id)->front().id;
  struct Case {
    const char* action;
    const char* result;
    std::optional<std::string> error;  // none: the row reads
  };
  const std::vector<Case> cases{
      {"apply", "success", std::nullopt},
      {"redo", "conflict", std::nullopt},
      {"Apply", "success", "unknown audit action 'Apply'"},
      {"rollback", "ok", "unknown audit result 'ok'"},
  };
  for (const Case& c : cases) {
    // Emptied before each insert, so the single-row select below reads only this case's row.
    exec("DELETE FROM audit_log");
    exec(fmt::format("INSERT INTO audit_log (run_id, change_id, ts, action, executed_by, user_dn, display_name, "
                     "attribute, before_value, after_value, group_id, result, message) VALUES "
                     "({}, {}, 't', '{}', 'me', 'dn', 'name', 'department', 'b', 'a', 'g1', '{}', NULL)",
                     run_id, change_id, c.action, c.result));
    // Lists the audit columns explicitly, so the row handed to map_audit_row has this column order
    // whatever the table's order is.
    auto stmt = db.prepare(
        "SELECT id, run_id, change_id, ts, action, executed_by, user_dn, display_name, attribute, before_value, "
        "after_value, group_id, result, message FROM audit_log");
    ASSERT_TRUE(stmt && *stmt->step());
    auto entry = map_audit_row(*stmt);
    if (c.error) {
      ASSERT_FALSE(entry) << c.action;
      EXPECT_EQ(entry.error(), CoreError::storage(*c.error));
    } else {
      ASSERT_TRUE(entry) << entry.error().text();
      EXPECT_EQ(run_action_text(entry->action), c.action);
      EXPECT_EQ(audit_result_text(entry->result), c.result);
      EXPECT_EQ(entry->change_id, change_id);
      EXPECT_EQ(entry->before_value, "b");
      EXPECT_EQ(entry->message, std::nullopt);
    }
  }
}

// The JSON keys are camelCase, in the order the test spells out. An absent optional is written as
// null, the counts form a nested object, and enum values appear as their camelCase texts.
TEST(RunRecordsJsonTest, RecordsAreWrittenInFieldOrder) {
  const changes::Run run{7, "p", "pl", "Plan", 3, "MUSTER.TEST", "MUSTER\\me", "c", std::nullopt,
                {3, 0, 1, 1, 1, 0, 0, 0}, RunStatus::PartiallyApplied, "demo:one"};
  EXPECT_EQ(*model::dump_json(serialize_run_summary(run)),
            R"({"id":7,"projectId":"p","planId":"pl","planName":"Plan","snapshotId":3,"domain":"MUSTER.TEST",)"
            R"("executedBy":"MUSTER\\me","createdAt":"c","finishedAt":null,"counts":{"total":3,"pending":0,)"
            R"("applied":1,"conflict":1,"failed":1,"rolledBack":0,"rollbackConflict":0,"rollbackFailed":0},)"
            R"("status":"partiallyApplied"})");

  const RunChange change{5, 7, "CN=a,OU=b", "A", "OU=b", "department", "x", "X", "g", true,
                         ChangeState::RollbackConflict, "why", "u"};
  EXPECT_EQ(*model::dump_json(to_json(change)),
            R"({"id":5,"runId":7,"userDn":"CN=a,OU=b","displayName":"A","ou":"OU=b","attribute":"department",)"
            R"("oldValue":"x","newValue":"X","groupId":"g","targetAdded":true,"state":"rollbackConflict",)"
            R"("message":"why","updatedAt":"u"})");

  const AuditEntry entry{9, 7, 5, "t", RunAction::Rollback, "me", "CN=a", "A", "department", "X", "x", "g",
                         AuditResult::Failed, std::nullopt};
  EXPECT_EQ(*model::dump_json(to_json(entry)),
            R"({"id":9,"runId":7,"changeId":5,"timestamp":"t","action":"rollback","executedBy":"me","userDn":"CN=a",)"
            R"("displayName":"A","attribute":"department","beforeValue":"X","afterValue":"x","groupId":"g",)"
            R"("result":"failed","message":null})");

  // A progress record carries the run id, the action, and how many of the total are done.
  EXPECT_EQ(*model::dump_json(to_json(RunProgress{7, RunAction::Redo, 2, 5})),
            R"({"runId":7,"action":"redo","done":2,"total":5})");
}

// Each known state text parses and prints back unchanged. Near misses that differ by case, are
// empty, or carry a trailing blank are refused, so parsing neither trims nor ignores case.
TEST(RunRecordsJsonTest, StateTextsAreExact) {
  for (const char* text :
       {"pending", "applied", "conflict", "failed", "rolledBack", "rollbackConflict", "rollbackFailed"}) {
    const auto state = parse_change_state(text);
    ASSERT_TRUE(state) << text;
    EXPECT_EQ(change_state_text(*state), text);
  }
  for (const char* text : {"Applied", "rolledback", "", "applied "}) EXPECT_EQ(parse_change_state(text), std::nullopt);
}

TEST(RunValuesTest, ValueListsAndCaseInsensitiveEquality) {
  // Each value is wrapped in single quotes and the values are joined by ", ". Case variants are
  // both kept, and quotes inside a value are left as they are.
  EXPECT_EQ(format_value_list(std::vector<std::string>{"Sales", "sales"}), "'Sales', 'sales'");
  EXPECT_EQ(format_value_list(std::vector<std::string>{}), "(empty)");
  EXPECT_EQ(format_value_list(std::vector<std::string>{"it's"}), "'it's'");

  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {"\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c2", true},   // ΟΔΟΣ ~ οδος with final ς
      {"\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c3", false},  // ... not with σ
      {"\u03a3\u039f", "\u03c3\u03bf", true},                           // Σ at the start stays σ
      {"straße", "STRASSE", false},  // lower-casing keeps ß: no case folding
      {"\u212a", "k", true},          // KELVIN SIGN lowers to k
      {"\u0130", "i", false},         // İ lowers to i and a combining dot
      {"Müller", "MÜLLER", true},
      {"Sales", "SALES", true},
      {"Sales", "Sales ", false},
  };
  // These cases pin equality to per-character lower-casing with the final-sigma rule, not full
  // Unicode case folding. Trailing blanks still count.
  for (const Case& c : cases) EXPECT_EQ(values_equal_ignore_case(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

// Rollback and redo check the run's directory by the identity kept with the run: a domain of the
// same name (ASCII case ignored) on any base DN or server; only the demo directory the run was
// made on, never an earlier one.
TEST_F(RunStoreTest, RunContextGuardsTheDirectory) {
  // The demo run is made on snapshot 1 with directory id "demo:one". The domain run is made on
  // snapshot 2, an activeDirectory snapshot of the same domain, with the domain's directory id.
  const std::int64_t demo_run = make_run(1);
  exec("INSERT INTO snapshots (id, project_id, provider, domain, server, base_dn, taken_at, user_count) VALUES "
       "(2, 'p', 'activeDirectory', 'MUSTER.TEST', 'dc1', 'DC=muster,DC=test', '2026-01-01T00:00:00.000Z', 0)");
  NewRun domain_run_record{"p", "pl", "Plan", 2, "MUSTER.TEST", "MUSTER\\me", {planned(0)},
                           ad::domain_directory_id("MUSTER.TEST")};
  const std::int64_t domain_run = create_run(db, domain_run_record).value_or(0);
  // A second connection to the file behind the application's own kind of lock.
  app::Guarded<Database> guarded(std::move(*storage::open_database(tmp / "vexa-orrin.db")));
  // Reads go through the guarded second connection, which sees the runs that db has already
  // committed to the same file.
  const DatabaseAccess access = DatabaseAccess::through(guarded);
  const ad::Connection demo{ad::ProviderKind::Demo, "MUSTER.TEST", "in-memory", "DC=muster,DC=test", "me", "", "",
                            "demo:one"};
  const auto ldap = [](std::string domain, std::string base_dn, std::string server) {
    ad::Connection c{ad::ProviderKind::ActiveDirectory, domain, std::move(server), std::move(base_dn), "me", "", "",
                     ad::domain_directory_id(domain)};
    return c;
  };
  // The {} is filled with the current connection's domain. fmt::runtime is needed because this
  // string is not a compile-time format string.
  const std::string refused =
      "This data belongs to 'MUSTER.TEST' but the current connection is '{}'. Connect to the matching directory.";
  // A copy of the demo connection that differs only in directory_id. Refusing it shows that demo
  // runs are matched by directory id, not by domain, server or base DN.
  ad::Connection later_demo = demo;
  later_demo.directory_id = "demo:two";
  struct Case {
    const char* what;
    std::int64_t run_id;
    ad::Connection connection;
    std::optional<CoreError> error;
  };
  // Domain runs accept any connection of the same domain name, whatever the case, server or base
  // DN. Demo runs accept only their own directory id. A run of one kind is refused on the other
  // kind even when the domain name matches.
  const std::vector<Case> cases{
      {"the same domain", domain_run, ldap("MUSTER.TEST", "DC=muster,DC=test", "dc1"), std::nullopt},
      {"domain in another case", domain_run, ldap("muster.test", "DC=muster,DC=test", "dc1"), std::nullopt},
      {"another base DN and server", domain_run, ldap("MUSTER.TEST", "DC=elsewhere", "dc9"), std::nullopt},
      {"another domain", domain_run, ldap("OTHER.TEST", "DC=other", "dc1"),
       CoreError::validation(fmt::format(fmt::runtime(refused), "OTHER.TEST"))},
      {"a domain run against the demo", domain_run, demo,
       CoreError::validation(fmt::format(fmt::runtime(refused), "MUSTER.TEST"))},
      {"the demo directory it was made on", demo_run, demo, std::nullopt},
      {"a later demo directory", demo_run, later_demo, CoreError::validation(std::string(kEarlierDemoText))},
      {"a demo run against a domain of its name", demo_run, ldap("MUSTER.TEST", "DC=muster,DC=test", "dc1"),
       CoreError::validation(fmt::format(fmt::runtime(refused), "MUSTER.TEST"))},
      {"no such run", 99, demo, CoreError::not_found("run #99")},
  };
  for (const Case& c : cases) {
    auto checked = load_run_context(access, c.run_id, c.connection);
    if (c.error) {
      ASSERT_FALSE(checked) << c.what;
      EXPECT_EQ(checked.error(), *c.error) << c.what;
    } else {
      EXPECT_TRUE(checked) << c.what << ": " << checked.error().text();
    }
  }
  // Pointing the run at a snapshot id with no row makes loading the context fail with not found
  // "snapshot", so the context also reads the run's snapshot.
  exec(fmt::format("UPDATE runs SET snapshot_id = 5 WHERE id = {}", demo_run));
  EXPECT_EQ(load_run_context(access, demo_run, demo).error(), CoreError::not_found("snapshot"));
}

}  // namespace
}  // namespace vexa::core::changes
