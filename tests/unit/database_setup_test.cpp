#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "app/hooks.hpp"
#include "app/state.hpp"
#include "core/storage/queries.hpp"
#include "core/storage/schema.hpp"
#include "core/storage/takeover.hpp"
#include "support/driver_process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_host.hpp"

namespace vexa {
namespace {

// The version that the last migration leaves.
std::int64_t latest_version() { return static_cast<std::int64_t>(core::storage::migrations().size()); }


namespace fs = std::filesystem;
using core::storage::Database;
using nlohmann::json;

// A raw connection for preparing and inspecting files, apart from the program's own code.
struct RawDb {
  explicit RawDb(const fs::path& path) { EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK); }
  ~RawDb() { sqlite3_close(db); }
  void exec(const std::string& sql) {
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "") << " in " << sql;
  }
  std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      const auto* t = sqlite3_column_text(stmt, 0);
      out.emplace_back(t ? reinterpret_cast<const char*>(t) : "NULL");
    }
    sqlite3_finalize(stmt);
    return out;
  }
  // Lays out the schema as the given version of the program left it.
  void schema_of_version(std::size_t version) {
    std::string older = "BEGIN;";
    for (std::size_t i = 0; i < version; ++i) older.append(core::storage::migrations()[i]).append(";");
    exec(older + "PRAGMA user_version = " + std::to_string(version) + "; COMMIT;");
  }
  sqlite3* db = nullptr;
};

std::int64_t user_version(const fs::path& path) {
  RawDb db(path);
  return std::stoll(db.column("PRAGMA user_version").at(0));
}

// An older database whose last commit lives only in its write-ahead log: the writer closes
// without checkpointing, as a process that ended abruptly would leave it.
void make_older_database(const fs::path& dir, bool keep_wal) {
  fs::create_directories(dir);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir / "dir-quill.db").c_str(), &db), SQLITE_OK);
  auto exec = [&](const char* sql) { ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql; };
  exec("PRAGMA journal_mode=WAL");
  exec("PRAGMA wal_autocheckpoint=0");
  exec(std::string("BEGIN;").append(core::storage::migrations()[0]).append(";PRAGMA user_version=1;COMMIT;").c_str());
  ASSERT_EQ(sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr), SQLITE_OK);
  exec(R"(INSERT INTO projects VALUES ('p1','Only in the log','{"server":"","domain":"d","username":"u"}','t','t'))");
  if (keep_wal) {
    ASSERT_EQ(sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr), SQLITE_OK);
  }
  sqlite3_close(db);
  if (keep_wal) {
    ASSERT_TRUE(fs::exists(dir / "dir-quill.db-wal"));
  }
}

class DatabaseSetupTest : public ::testing::Test {
 protected:
  fs::path data() const { return tmp.path() / "app.vexa.orrin"; }
  fs::path old() const { return tmp.path() / "com.dirquill.desktop"; }
  fs::path db() const { return data() / "vexa-orrin.db"; }
  std::expected<void, std::string> setup() {
    test::TestHost host(data());
    return app::setup_app_state(host);
  }
  test::TempDir tmp;
};

TEST_F(DatabaseSetupTest, FirstStartCreatesTheLatestVersionWithEveryTableAndIndex) {
  ASSERT_TRUE(setup());
  ASSERT_TRUE(fs::exists(db()));
  EXPECT_EQ(user_version(db()), latest_version());
  RawDb raw(db());
  EXPECT_EQ(raw.column("SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' ORDER BY rowid"),
            (std::vector<std::string>{"projects", "plans", "norm_groups", "snapshots", "snapshot_users", "runs",
                                      "run_changes", "audit_log", "sends"}));
  EXPECT_EQ(raw.column("SELECT name FROM sqlite_master WHERE type='index' AND sql IS NOT NULL ORDER BY name"),
            (std::vector<std::string>{"audit_log_run", "audit_log_subject", "audit_log_successes", "groups_plan",
                                      "run_changes_run", "sends_open"}));
  EXPECT_EQ(raw.column("PRAGMA journal_mode").at(0), "wal");
  // The later versions' columns come last, so that the stored rows of earlier versions keep their
  // meaning.
  EXPECT_EQ(raw.column("SELECT name FROM pragma_table_info('run_changes') WHERE cid >= 12"), std::vector<std::string>{});
  EXPECT_EQ(raw.column("SELECT name FROM pragma_table_info('snapshots') WHERE cid >= 8"),
            (std::vector<std::string>{"read_started_at", "read_last_audit_id", "read_last_send_id",
                                      "outdated_by_upgrade"}));
  EXPECT_EQ(raw.column("SELECT name FROM pragma_table_info('runs') WHERE cid >= 9"),
            std::vector<std::string>{"directory_id"});
}

TEST_F(DatabaseSetupTest, TakeoverCases) {
  // Each case prepares the folders, runs the setup step and checks what the new database holds.
  enum Prepare { NoOlder, OlderMainOnly, OlderWithWal, OlderWalOnly, BothPresent, StaleWalBesideMissingDb };
  struct Case {
    const char* name;
    Prepare prepare;
    std::vector<std::string> projects;  // names in the opened database
  };
  const Case cases[] = {
      {"no older database", NoOlder, {}},
      {"older main file only", OlderMainOnly, {"Only in the log"}},
      {"older main file and log", OlderWithWal, {"Only in the log"}},
      {"only the older log", OlderWalOnly, {}},
      {"both databases present", BothPresent, {}},
      {"stale log beside a missing database", StaleWalBesideMissingDb, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path data_dir = dir.path() / "app.vexa.orrin";
    const fs::path old_dir = dir.path() / "com.dirquill.desktop";
    fs::create_directories(data_dir);
    switch (c.prepare) {
      case NoOlder: break;
      case OlderMainOnly: make_older_database(old_dir, false); break;
      case OlderWithWal: make_older_database(old_dir, true); break;
      case OlderWalOnly:
        make_older_database(old_dir, true);
        fs::remove(old_dir / "dir-quill.db");
        break;
      case BothPresent:
        make_older_database(old_dir, true);
        { RawDb fresh(data_dir / "vexa-orrin.db"); }
        break;
      case StaleWalBesideMissingDb:
        make_older_database(old_dir, true);
        fs::rename(old_dir / "dir-quill.db-wal", data_dir / "vexa-orrin.db-wal");
        fs::remove_all(old_dir);
        break;
    }
    const auto old_files_before = fs::exists(old_dir) ? std::distance(fs::directory_iterator(old_dir), {}) : 0;
    test::TestHost host(data_dir);
    ASSERT_TRUE(app::setup_app_state(host));
    EXPECT_EQ(user_version(data_dir / "vexa-orrin.db"), latest_version());
    RawDb raw(data_dir / "vexa-orrin.db");
    EXPECT_EQ(raw.column("SELECT name FROM projects"), c.projects);
    EXPECT_EQ(raw.column("PRAGMA integrity_check").at(0), "ok");
    EXPECT_FALSE(fs::exists(data_dir / "vexa-orrin.db.takeover"));
    if (fs::exists(old_dir)) {
      EXPECT_EQ(std::distance(fs::directory_iterator(old_dir), {}), old_files_before) << "the older folder changed";
    }
  }
}

TEST_F(DatabaseSetupTest, ASecondSetupOnTheSameFolderStopsWhileTheFirstHoldsIt) {
  make_older_database(old(), true);
  {
    test::TestHost first(data());
    ASSERT_TRUE(app::setup_app_state(first));
    test::TestHost second(data());
    EXPECT_EQ(app::setup_app_state(second),
              std::unexpected(std::string("Vexa Orrin is already running with this data folder")));
    EXPECT_EQ(second.state<app::AppState>(), nullptr);
  }
  // The first one's state has gone with its host: the folder is free again.
  test::TestHost third(data());
  EXPECT_TRUE(app::setup_app_state(third));
}

// Copies of the real program started at the same moment on a fresh data folder beside an older
// database whose last commit is only in its write-ahead log: one runs with that commit, the
// others stop at once with the text, and the takeover is never torn.
TEST(DatabaseSetupTwoCopies, OneProgramPerDataFolder) {
  // A copy that stopped may close its input before the test writes to it.
  struct IgnorePipe {
    IgnorePipe() : saved(std::signal(SIGPIPE, SIG_IGN)) {}
    ~IgnorePipe() { std::signal(SIGPIPE, saved); }
    void (*saved)(int);
  } ignore_pipe;
  constexpr int kTrials = 10;
  constexpr int kCopies = 2;
  for (int trial = 0; trial < kTrials; ++trial) {
    SCOPED_TRACE(trial);
    test::TempDir home;
    make_older_database(home.path() / "com.dirquill.desktop", true);
    std::vector<std::unique_ptr<test::DriverProcess>> copies;
    for (int i = 0; i < kCopies; ++i) copies.push_back(std::make_unique<test::DriverProcess>(home.path()));
    int running = 0;
    for (auto& copy : copies) {
      nlohmann::json answer;
      try {
        answer = copy->call("list_projects");
      } catch (const std::runtime_error& stopped) {
        // It stopped, with the text (which the failed call took from its error output) and a
        // failure status.
        EXPECT_EQ(copy->finish(), 1);
        const std::string stderr_text = stopped.what() + copy->stderr_text();
        EXPECT_NE(stderr_text.find("Failed to setup app: error encountered during setup hook: Vexa Orrin is already "
                                   "running with this data folder"),
                  std::string::npos)
            << stderr_text;
        continue;
      }
      ++running;
      ASSERT_TRUE(answer["ok"]) << answer;
      ASSERT_EQ(answer["value"].size(), 1u) << answer;
      EXPECT_EQ(answer["value"][0]["name"], "Only in the log");
    }
    EXPECT_EQ(running, 1);
    for (auto& copy : copies) copy.reset();
    // A later start finds the database as the one copy left it.
    test::DriverProcess later(home.path());
    const nlohmann::json projects = later.call("list_projects");
    ASSERT_EQ(projects["value"].size(), 1u) << projects;
    EXPECT_EQ(projects["value"][0]["name"], "Only in the log");
    EXPECT_EQ(later.finish(), 0);
  }
}

constexpr const char* kRefused =
    "Failed to setup app: error encountered during setup hook: Vexa Orrin is already running with this data folder";

// What a copy that stopped at its start said (the failed call took the first part of its error
// output with it), with its exit status; "answered" when it served the call instead.
std::string refusal_of(test::DriverProcess& copy) {
  std::string said;
  try {
    said = "answered: " + copy.call("list_projects").dump();
  } catch (const std::runtime_error& stopped) {
    said = stopped.what();
  }
  const int status = copy.finish();
  said += copy.stderr_text();
  if (said.find(kRefused) != std::string::npos && status == 1) return kRefused;
  return fmt::format("exit status {}: {}", status, said);
}

// Whatever becomes of the lock file while a copy runs (removed, replaced, renamed away), a second
// copy started then on the same folder is refused: the lock is on the folder itself.
TEST(DatabaseSetupTwoCopies, ASecondCopyIsRefusedWhateverBecameOfTheLockFile) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> meddle;  // with the lock file
  };
  const Case cases[] = {
      {"removed", [](const fs::path& lock) { fs::remove(lock); }},
      {"replaced by a new file",
       [](const fs::path& lock) {
         fs::remove(lock);
         std::ofstream{lock};
       }},
      {"renamed away", [](const fs::path& lock) { fs::rename(lock, fs::path(lock).concat(".old")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir home;
    test::DriverProcess first(home.path());
    ASSERT_TRUE(first.call("list_projects")["ok"]);
    const fs::path lock = home.path() / "app.vexa.orrin" / "vexa-orrin.lock";
    ASSERT_TRUE(fs::exists(lock));
    c.meddle(lock);

    test::DriverProcess second(home.path());
    EXPECT_EQ(refusal_of(second), kRefused);
    EXPECT_TRUE(first.call("list_projects")["ok"]) << "the first copy goes on";
    EXPECT_EQ(first.finish(), 0);
  }
}

// On a file system that cannot lock a folder (a network file system that takes flock for a
// byte-range lock refuses it on a folder's read-only descriptor; here strace makes the first
// flock of each copy fail with EBADF), the lock file stands in: one copy runs, the second is
// refused.
TEST(DatabaseSetupTwoCopies, WhereAFolderCannotBeLockedTheLockFileStandsIn) {
  const std::vector<std::string> folder_lock_fails{"/usr/bin/strace", "-f",         "-qq", "-o", "/dev/null",
                                                   "-e",              "trace=flock", "-e",
                                                   "inject=flock:error=EBADF:when=1", "--"};
  // LeakSanitizer cannot work under ptrace.
  const std::map<std::string, std::string> env{{"ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1"}};
  test::TempDir home;
  test::DriverProcess first(home.path(), env, {}, folder_lock_fails);
  const json listed = first.call("list_projects");
  ASSERT_TRUE(listed["ok"]) << listed << first.stderr_text();
  test::DriverProcess second(home.path(), env, {}, folder_lock_fails);
  EXPECT_EQ(refusal_of(second), kRefused);
  EXPECT_EQ(first.finish(), 0);
}

TEST_F(DatabaseSetupTest, FailedCopyLeavesNoDatabaseAndIsRetried) {
  make_older_database(old(), true);
  // A log that exists but cannot be copied as a file.
  const fs::path wal = old() / "dir-quill.db-wal";
  const fs::path saved = tmp.path() / "saved-wal";
  fs::rename(wal, saved);
  fs::create_directory(wal);

  const auto failed = setup();
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("dir-quill.db-wal"), std::string::npos) << failed.error();
  EXPECT_FALSE(fs::exists(db()));
  EXPECT_FALSE(fs::exists(data() / "vexa-orrin.db-wal"));
  for (const auto& entry : fs::directory_iterator(data())) {
    if (entry.path().filename() != "vexa-orrin.lock") ADD_FAILURE() << "left behind: " << entry.path();
  }

  fs::remove(wal);
  fs::rename(saved, wal);
  ASSERT_TRUE(setup());
  RawDb raw(db());
  EXPECT_EQ(raw.column("SELECT name FROM projects"), std::vector<std::string>{"Only in the log"});
}

TEST_F(DatabaseSetupTest, SecondStartNeverCopiesAgain) {
  make_older_database(old(), true);
  ASSERT_TRUE(setup());
  { RawDb(db()).exec("DELETE FROM projects"); }
  ASSERT_TRUE(setup());
  EXPECT_TRUE(RawDb(db()).column("SELECT name FROM projects").empty());
}

TEST_F(DatabaseSetupTest, MigrationsRunFromTheStoredVersion) {
  struct Case {
    const char* name;
    std::string prepare;  // SQL run on a fresh file first
    bool ok;
    std::int64_t version_after;
    const char* tables_after;  // comma-joined table names
  };
  const std::string version_1 = std::string("BEGIN;") + std::string(core::storage::migrations()[0]) +
                                ";INSERT INTO projects VALUES ('p', 'P', '{}', 't', 't');"
                                "INSERT INTO runs VALUES (1, 'p', 'pl', 'Plan', 1, 'd', 'me', 't', NULL);"
                                "INSERT INTO run_changes VALUES (1, 1, 'dn', 'D', 'title', 'a', 'b', 'g', 1, 'applied', "
                                "NULL, 't'); PRAGMA user_version=1; COMMIT;";
  const Case cases[] = {
      {"version 1 gains the columns and the indexes of the later versions and keeps its rows", version_1, true,
       latest_version(),
       "audit_log,norm_groups,plans,projects,run_changes,runs,sends,snapshot_users,snapshots,sqlite_sequence"},
      {"version 1 without the tables of version 1 fails and stays at 1", "CREATE TABLE mine(x); PRAGMA user_version=1",
       false, 1, "mine"},
      {"a later version is used as found", fmt::format("PRAGMA user_version={}", latest_version() + 1), true,
       latest_version() + 1, ""},
      {"a negative version is used as found", "PRAGMA user_version=-1", true, -1, ""},
      {"version 0 with a projects table fails and commits nothing", "CREATE TABLE projects(x)", false, 0, "projects"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path path = dir.path() / "vexa-orrin.db";
    { RawDb(path).exec(c.prepare); }
    auto opened = core::storage::open_database(path);
    EXPECT_EQ(opened.has_value(), c.ok);
    if (!c.ok && c.version_after == 0) {
      EXPECT_EQ(core::fmt_core_error(opened.error()), "Storage error: table projects already exists");
    }
    EXPECT_EQ(user_version(path), c.version_after);
    std::string tables;
    for (const auto& t : RawDb(path).column("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name")) {
      tables += (tables.empty() ? "" : ",") + t;
    }
    EXPECT_EQ(tables, c.tables_after);
    if (c.version_after == latest_version()) {
      EXPECT_EQ(RawDb(path).column("SELECT state || '/' || (SELECT COUNT(*) FROM sends) FROM run_changes"),
                std::vector<std::string>{"applied/0"});
    }
  }
}

// Snapshots stored before reads took their marks have only times. At the upgrade each keeps the
// answer its times gave; from then on the order of what is written decides. Each case stores a
// version-3 file with one run of project p and snapshot 1, opens it (which upgrades it), and
// writes what happens later with the columns of the new version.
TEST_F(DatabaseSetupTest, AStoredSnapshotKeepsTheAnswerOfItsTimesAcrossTheUpgrade) {
  const auto at = [](const char* time) { return fmt::format("'2026-01-01T{}:00.000Z'", time); };
  // Snapshot 1 as version 3 stored it: the start of its read, when known, and when it was stored.
  const auto snapshot = [&](const char* read_started_at, const char* taken_at) {
    return fmt::format("INSERT INTO snapshots (id, project_id, provider, domain, server, base_dn, taken_at, user_count, "
                       "read_started_at) VALUES (1, 'p', 'demo', 'd', 's', 'b', {}, 1, {});",
                       at(taken_at), read_started_at != nullptr ? at(read_started_at) : "NULL");
  };
  const auto success = [&](const char* ts) {
    return fmt::format("INSERT INTO audit_log (run_id, change_id, ts, action, executed_by, user_dn, display_name, "
                       "attribute, before_value, after_value, group_id, result) VALUES (1, 1, {}, 'apply', 'me', 'dn', "
                       "'D', 'title', 'a', 'b', 'g', 'success');",
                       at(ts));
  };
  const auto noted = [&](int change, const char* updated_at) {
    return fmt::format("UPDATE run_changes SET sent_action = 'apply', sent_target_added = 1, updated_at = {} WHERE id = {};",
                       at(updated_at), change);
  };
  // A send of this version, appended after the upgrade.
  const std::string sent_now = "INSERT INTO sends (change_id, action, target_added, executed_by, values_met) "
                               "VALUES (2, 'apply', 1, 'me', '[\"a\"]');";
  struct Case {
    const char* name;
    std::string stored;  // at version 3
    bool outdated_at_upgrade;
    std::string later;  // written after the upgrade
    bool outdated_later;
  };
  const Case cases[] = {
      {"stored without a read start, after the run's change; a change stamped earlier made since",
       snapshot(nullptr, "10:00") + success("09:59"), false, success("08:00"), true},
      {"read while the run changed the directory", snapshot("10:00", "10:05") + success("10:02"), true, "", true},
      {"read after a run recorded with the clock ahead", snapshot("10:30", "10:31") + success("11:00"), true, "", true},
      // Notes of this version are not known to have been sent: the upgrade drops them, and a read
      // that one of them outdated stays outdated, since nothing can tell any more what it did.
      {"read while a change was noted", snapshot("10:00", "10:05") + noted(1, "10:01"), true, "", true},
      {"read after a change was noted, a modification sent since", snapshot("10:00", "10:05") + noted(1, "09:00"),
       false, sent_now, true},
      {"read between two notes", snapshot("10:00", "10:05") + noted(1, "09:00") + noted(2, "10:01"), true, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path path = dir.path() / "vexa-orrin.db";
    {
      RawDb raw(path);
      raw.schema_of_version(3);
      raw.exec("INSERT INTO projects VALUES ('p', 'P', '{}', 't', 't');"
               "INSERT INTO runs VALUES (1, 'p', 'pl', 'Plan', 1, 'd', 'me', 't', NULL);"
               "INSERT INTO run_changes (id, run_id, user_dn, display_name, attribute, old_value, new_value, group_id, "
               "target_added, state, updated_at) VALUES (1, 1, 'dn', 'D', 'title', 'a', 'b', 'g', 0, 'applied', 't'), "
               "(2, 1, 'dn2', 'E', 'title', 'a', 'b', 'g', 0, 'pending', 't');" +
               c.stored);
    }
    auto opened = core::storage::open_database(path);
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(user_version(path), latest_version());
    const auto at_upgrade = core::storage::get_snapshot(*opened, 1);
    ASSERT_TRUE(at_upgrade) << at_upgrade.error().text();
    EXPECT_EQ(at_upgrade->outdated, c.outdated_at_upgrade);
    ASSERT_TRUE(opened->exec(c.later)) << c.later;
    const auto later = core::storage::get_snapshot(*opened, 1);
    ASSERT_TRUE(later) << later.error().text();
    EXPECT_EQ(later->outdated, c.outdated_later);
  }
}

// The notes of version 7 were written before their requests went out. The upgrade carries over
// to the journal of sends only a note whose request is known to have gone out (its change was
// recorded with an outcome the directory could not tell, and the note kept its values and its
// identity); every other note is dropped and its change keeps its recorded state. Runs get the
// identity of their directory: a domain's from its name, an earlier demo directory's one that no
// demo directory of this version has.
TEST_F(DatabaseSetupTest, TheUpgradeKeepsOnlyNotesWhoseRequestsWentOut) {
  test::TempDir dir;
  const fs::path path = dir.path() / "vexa-orrin.db";
  {
    RawDb raw(path);
    raw.schema_of_version(7);
    raw.exec(R"(INSERT INTO projects VALUES ('p', 'P', '{}', 't', 't');
      INSERT INTO snapshots (id, project_id, provider, domain, server, base_dn, taken_at, user_count)
        VALUES (1, 'p', 'activeDirectory', 'Corp.Example', 's', 'b', 't', 1),
               (2, 'p', 'demo', 'corp.vexa-demo.local', 's', 'b', 't', 1);
      INSERT INTO runs VALUES (1, 'p', 'pl', 'Plan', 1, 'Corp.Example', 'me', 't', NULL),
                              (2, 'p', 'pl', 'Plan', 2, 'corp.vexa-demo.local', 'me', 't', NULL);
      INSERT INTO run_changes (id, run_id, user_dn, display_name, attribute, old_value, new_value, group_id,
          target_added, state, message, updated_at, sent_action, sent_target_added, sent_executed_by, sent_order,
          sent_values)
        VALUES (1, 1, 'dn1', 'D', 'title', 'a', 'A', 'g', 0, 'failed',
                'timeout. The outcome is unknown: the directory may have applied this change.', 't', 'apply', 1,
                'CORP\alice', 1, '["a"]'),
               (2, 1, 'dn2', 'E', 'title', 'b', 'B', 'g', 0, 'pending', NULL, 't', 'apply', 1, 'CORP\alice', 2,
                '["b"]'),
               (3, 2, 'dn3', 'F', 'title', 'c', 'C', 'g', 1, 'applied', NULL, 't', 'rollback', 1, NULL, 3, NULL);)");
  }
  auto opened = core::storage::open_database(path);
  ASSERT_TRUE(opened) << opened.error().text();
  RawDb raw(path);
  EXPECT_EQ(raw.column("SELECT change_id || '/' || action || '/' || target_added || '/' || executed_by || '/' || "
                       "values_met || '/' || open FROM sends ORDER BY id"),
            std::vector<std::string>{"1/apply/1/CORP\\alice/[\"a\"]/1"});
  EXPECT_EQ(raw.column("SELECT id || '/' || state FROM run_changes ORDER BY id"),
            (std::vector<std::string>{"1/failed", "2/pending", "3/applied"}));
  EXPECT_EQ(raw.column("SELECT directory_id FROM runs ORDER BY id"),
            (std::vector<std::string>{"activeDirectory:corp.example", "demo:before-version-8"}));
}

TEST_F(DatabaseSetupTest, UnopenableDatabaseStopsTheStartWithStorageText) {
  fs::create_directories(db());  // a folder where the file should be
  const auto failed = setup();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Storage error: ")) << failed.error();
  EXPECT_NE(failed.error().find(db().string()), std::string::npos) << failed.error();
}

TEST_F(DatabaseSetupTest, ForeignKeysAreEnforced) {
  ASSERT_TRUE(setup());
  auto opened = core::storage::open_database(db());
  ASSERT_TRUE(opened);
  Database& d = *opened;
  ASSERT_TRUE(d.exec("INSERT INTO projects VALUES ('p','P','{}','t','t');"
                     "INSERT INTO plans VALUES ('pl','p','Plan','t','t');"
                     "INSERT INTO norm_groups VALUES ('g','pl','title','[]','x','t','t');"
                     "INSERT INTO snapshots (project_id,provider,domain,server,base_dn,taken_at,user_count)"
                     " VALUES ('p','demo','d','s','b','t',0);"
                     "INSERT INTO projects VALUES ('q','Q','{}','t','t');"
                     "INSERT INTO runs (project_id,plan_id,plan_name,snapshot_id,domain,executed_by,created_at)"
                     " VALUES ('q','x','X',1,'d','me','t');"));
  // A project with runs cannot go; one without takes its plans, groups and snapshots along.
  EXPECT_FALSE(d.exec("DELETE FROM projects WHERE id='q'"));
  ASSERT_TRUE(d.exec("DELETE FROM projects WHERE id='p'"));
  RawDb raw(db());
  for (const char* table : {"plans", "norm_groups", "snapshots"}) {
    EXPECT_EQ(raw.column(std::string("SELECT COUNT(*) FROM ") + table).at(0), "0") << table;
  }
}

// The takeover as a user for whom a file's mode counts (root may write any file): the driver runs
// as nobody when the tests run as root, in a folder that nobody owns.
class TakeoverAsAUserTest : public DatabaseSetupTest {
 protected:
  static constexpr uid_t kNobody = 65534;

  static bool as_root() { return ::geteuid() == 0; }
  std::vector<std::string> launcher() const {
    if (!as_root()) return {};
    return {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
  }
  void hand_over() const {
    if (!as_root()) return;
    ASSERT_EQ(::chown(tmp.path().c_str(), kNobody, kNobody), 0);
    for (const auto& entry : fs::recursive_directory_iterator(tmp.path())) {
      ASSERT_EQ(::lchown(entry.path().c_str(), kNobody, kNobody), 0) << entry.path();
    }
  }
  static fs::perms mode(const fs::path& path) { return fs::status(path).permissions() & fs::perms::mask; }
};

TEST_F(TakeoverAsAUserTest, TheCopiesOfAReadOnlyDatabaseCanBeWritten) {
  make_older_database(old(), true);
  constexpr fs::perms kReadOnly = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
  for (const char* file : {"dir-quill.db", "dir-quill.db-wal"}) fs::permissions(old() / file, kReadOnly);
  hand_over();

  test::DriverProcess driver(tmp.path(), {}, {}, launcher());
  const json created = driver.call("create_project", {{"name", "after the takeover"},
                                                      {"connection", {{"server", ""}, {"domain", ""}, {"username", ""}}}});
  EXPECT_EQ(created["ok"], true) << created;
  EXPECT_EQ(driver.finish(), 0) << driver.stderr_text();
  EXPECT_EQ(RawDb(db()).column("SELECT name FROM projects ORDER BY name"),
            (std::vector<std::string>{"Only in the log", "after the takeover"}));

  EXPECT_EQ(mode(db()), fs::perms::owner_read | fs::perms::owner_write);
  for (const char* file : {"dir-quill.db", "dir-quill.db-wal"}) EXPECT_EQ(mode(old() / file), kReadOnly) << file;
}

TEST_F(TakeoverAsAUserTest, AnUnreadableOlderFileStopsTheStartAndSaysWhatToChange) {
  make_older_database(old(), false);
  fs::permissions(old() / "dir-quill.db", fs::perms::none);
  hand_over();

  test::DriverProcess driver(tmp.path(), {}, {}, launcher());
  EXPECT_EQ(driver.finish(), 1);
  EXPECT_EQ(driver.stderr_text(),
            fmt::format("Failed to setup app: error encountered during setup hook: Cannot copy the older database file "
                        "{}: Permission denied. Make it readable for this user, or move the folder {} away to start "
                        "without the older data.\n",
                        (old() / "dir-quill.db").string(), old().string()));
  EXPECT_FALSE(fs::exists(db()));
}

}  // namespace
}  // namespace vexa
