#include "core/storage/schema.hpp"

#include <array>

#include <fmt/format.h>

#include "core/model/try.hpp"

namespace vexa::core::storage {
namespace {

// Version 1. The text is a stored format: later versions add migrations, never edit this one.
constexpr std::string_view kMigration1 = R"(
CREATE TABLE projects (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  connection TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE plans (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE norm_groups (
  id TEXT PRIMARY KEY,
  plan_id TEXT NOT NULL REFERENCES plans(id) ON DELETE CASCADE,
  attribute TEXT NOT NULL,
  source_values TEXT NOT NULL,
  target_value TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX groups_plan ON norm_groups(plan_id);
CREATE TABLE snapshots (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  provider TEXT NOT NULL,
  domain TEXT NOT NULL,
  server TEXT NOT NULL,
  base_dn TEXT NOT NULL,
  taken_at TEXT NOT NULL,
  user_count INTEGER NOT NULL
);
CREATE TABLE snapshot_users (
  snapshot_id INTEGER NOT NULL REFERENCES snapshots(id) ON DELETE CASCADE,
  dn TEXT NOT NULL,
  display_name TEXT NOT NULL,
  account_name TEXT NOT NULL,
  attributes TEXT NOT NULL,
  PRIMARY KEY (snapshot_id, dn)
);
-- Runs, their changes and the audit log are the audit trail: the application never deletes them.
CREATE TABLE runs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  project_id TEXT NOT NULL REFERENCES projects(id),
  plan_id TEXT NOT NULL,
  plan_name TEXT NOT NULL,
  snapshot_id INTEGER NOT NULL,
  domain TEXT NOT NULL,
  executed_by TEXT NOT NULL,
  created_at TEXT NOT NULL,
  finished_at TEXT
);
CREATE TABLE run_changes (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  run_id INTEGER NOT NULL REFERENCES runs(id),
  user_dn TEXT NOT NULL,
  display_name TEXT NOT NULL,
  attribute TEXT NOT NULL,
  old_value TEXT NOT NULL,
  new_value TEXT NOT NULL,
  group_id TEXT NOT NULL,
  target_added INTEGER NOT NULL,
  state TEXT NOT NULL,
  message TEXT,
  updated_at TEXT NOT NULL
);
CREATE INDEX run_changes_run ON run_changes(run_id);
CREATE TABLE audit_log (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  run_id INTEGER NOT NULL REFERENCES runs(id),
  change_id INTEGER NOT NULL REFERENCES run_changes(id),
  ts TEXT NOT NULL,
  action TEXT NOT NULL,
  executed_by TEXT NOT NULL,
  user_dn TEXT NOT NULL,
  display_name TEXT NOT NULL,
  attribute TEXT NOT NULL,
  before_value TEXT NOT NULL,
  after_value TEXT NOT NULL,
  group_id TEXT NOT NULL,
  result TEXT NOT NULL,
  message TEXT
);
CREATE INDEX audit_log_run ON audit_log(run_id);
)";

// Version 2: what recovery after an abrupt end and the age of a snapshot need.
// - run_changes.sent_action and sent_target_added: the modification of a change that was sent to
//   the directory and whose outcome is not recorded yet (the action, and the targetAdded the
//   change has once that modification is in effect). Both NULL otherwise. A change is noted in
//   the database before its modification is sent, so that a process that ends before the
//   outcome is recorded leaves a trace the next execution of the run settles.
// - snapshots.read_started_at: when the read that the snapshot holds began (NULL for snapshots
//   stored before this version, whose read start is not known).
constexpr std::string_view kMigration2 = R"(
ALTER TABLE run_changes ADD COLUMN sent_action TEXT;
ALTER TABLE run_changes ADD COLUMN sent_target_added INTEGER;
ALTER TABLE snapshots ADD COLUMN read_started_at TEXT;
)";

// Version 3: whether a snapshot is outdated asks, for each run of its project, whether a change of
// the run is noted as sent. Such notes are rare (a change in flight, or one cut off), and without
// this index each snapshot read went through every change of every run (about 35 ms per 100,000
// changes).
constexpr std::string_view kMigration3 = R"(
CREATE INDEX run_changes_sent ON run_changes(run_id) WHERE sent_action IS NOT NULL;
)";

// Version 4: run_changes.sent_executed_by, the identity of the connection that sent a noted
// modification, so that the audit entry written when the note is settled names who made the
// change, not who happened to find it. NULL for notes stored before this version, whose identity
// is not known, and whenever nothing is noted.
constexpr std::string_view kMigration4 = R"(
ALTER TABLE run_changes ADD COLUMN sent_executed_by TEXT;
)";

// Version 5: whether a snapshot is outdated is decided by the order in which things were written,
// never by the clock, so that a run recorded while the clock ran ahead does not outdate every
// later read until the clock catches up.
// - run_changes.sent_order: the place of the change's latest note among all notes ever written
//   (1, 2, ...: one more than the highest so far). It stays when the note is cleared, so that no
//   number is given twice; it means something only while sent_action is set.
// - snapshots.read_last_audit_id and read_last_sent_order: the highest audit entry id and the
//   highest sent_order when the read began; a success entry or a standing note above them was
//   written after the read began. The default 0 counts everything: a snapshot that a writer
//   stored without its marks is outdated by every change of its project.
// Snapshots stored before this version have only times, which are what earlier versions compared.
// Each keeps the answer those times give when this migration runs, since that is what the user was
// shown. One that a run's success outdated gets the audit mark 0: every success counts, so it stays
// outdated (a success is never taken back, and the project's next read is decided by order). Any
// other gets the highest audit id there is. Standing notes are numbered in the order of their
// times, and a snapshot's note mark is the highest number of those noted no later than its read
// began, so that each note gives the answer it gave before.
constexpr std::string_view kMigration5 = R"(
ALTER TABLE run_changes ADD COLUMN sent_order INTEGER;
ALTER TABLE snapshots ADD COLUMN read_last_audit_id INTEGER NOT NULL DEFAULT 0;
ALTER TABLE snapshots ADD COLUMN read_last_sent_order INTEGER NOT NULL DEFAULT 0;
CREATE INDEX run_changes_sent_order ON run_changes(sent_order);
UPDATE run_changes SET sent_order = (SELECT COUNT(*) FROM run_changes o WHERE o.sent_action IS NOT NULL AND
    (o.updated_at < run_changes.updated_at OR (o.updated_at = run_changes.updated_at AND o.id <= run_changes.id)))
  WHERE sent_action IS NOT NULL;
UPDATE snapshots SET
  read_last_audit_id = CASE WHEN EXISTS (SELECT 1 FROM runs r WHERE r.project_id = snapshots.project_id AND
      (SELECT a.ts FROM audit_log a WHERE a.run_id = r.id AND a.result = 'success' ORDER BY a.id DESC LIMIT 1)
        > COALESCE(snapshots.read_started_at, snapshots.taken_at))
    THEN 0 ELSE (SELECT COALESCE(MAX(id), 0) FROM audit_log) END,
  read_last_sent_order = (SELECT COALESCE(MAX(c.sent_order), 0) FROM run_changes c WHERE c.sent_action IS NOT NULL
    AND c.updated_at <= COALESCE(snapshots.read_started_at, snapshots.taken_at));
)";

// Version 6: run_changes.sent_values, the values that a noted modification meets, as a JSON list
// of texts in byte order: the values read right before the modification is sent (or, for a note
// written ahead with the record of the change before, the values foreseen for it, written anew
// from the values read whenever those differ, before anything is sent). A note is settled by them:
// the values unchanged say the modification was not made, the values with exactly that
// modification made say it was. NULL for notes stored before this version and whenever nothing is
// noted.
// - audit_log_subject: an undo asks whose a value is now, by the program's successes on the same
//   object and attribute since its change was applied; without the index each such question went
//   through the whole audit log.
constexpr std::string_view kMigration6 = R"(
ALTER TABLE run_changes ADD COLUMN sent_values TEXT;
CREATE INDEX audit_log_subject ON audit_log(user_dn, attribute);
)";

// Version 7: audit_log.target_added, the change's targetAdded with that entry. An undo weighs who
// holds each value by replaying the program's successes on it, and a success of an apply or redo
// says whether that execution added its value or found it there; the change's row keeps only its
// latest execution's answer, which a later redo may have changed. NULL for entries written before
// this version: the replay takes the row's value for them.
constexpr std::string_view kMigration7 = R"(
ALTER TABLE audit_log ADD COLUMN target_added INTEGER;
)";


// Version 8: the journal of sends, and the identity of the directory a run was made on.
// - sends: one row for every modification that the program handed to the directory, appended right
//   after the request went out, with the values it met; `open` until the transaction that records
//   its change's outcome (or finds out what became of it) closes it. A modification is taken for
//   the program's own only through an open send. It replaces the notes of run_changes (sent_*),
//   which were written before the request was sent and so could stand for a request that never
//   went out. A note is carried over only where the record shows that its request went out: the
//   change was recorded with an outcome the directory could not tell, whose message says so, and
//   the note kept its values and identity. Every other note is dropped: its change keeps its
//   recorded state and is decided on the values as they are.
// - snapshots.read_last_send_id in place of read_last_sent_order: the highest send id when the read
//   began. A carried-over note keeps its place against every read. A read that a dropped note
//   outdated stays outdated (snapshots.outdated_by_upgrade): nothing can say any more whether that
//   modification was made.
// - runs.directory_id: which directory the run was made on ("activeDirectory:" and the domain in
//   lower case; a demo directory has one of its own for every connect). Runs of a domain get theirs
//   from their snapshot's provider and their domain; runs of an earlier demo directory get one that
//   no demo directory of this version has.
constexpr std::string_view kMigration8 = R"(
CREATE TABLE sends (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  change_id INTEGER NOT NULL REFERENCES run_changes(id),
  action TEXT NOT NULL,
  target_added INTEGER NOT NULL,
  executed_by TEXT NOT NULL,
  values_met TEXT NOT NULL,
  open INTEGER NOT NULL DEFAULT 1
);
CREATE INDEX sends_open ON sends(change_id) WHERE open = 1;
CREATE TEMP TABLE carried AS SELECT id AS change_id, sent_order FROM run_changes
  WHERE sent_action IS NOT NULL AND sent_values IS NOT NULL AND sent_executed_by IS NOT NULL
    AND message LIKE '%. The outcome is unknown: the directory may have applied this change.';
INSERT INTO sends (change_id, action, target_added, executed_by, values_met)
  SELECT c.id, c.sent_action, c.sent_target_added, c.sent_executed_by, c.sent_values
  FROM run_changes c JOIN carried k ON k.change_id = c.id ORDER BY c.sent_order, c.id;
ALTER TABLE snapshots ADD COLUMN read_last_send_id INTEGER NOT NULL DEFAULT 0;
UPDATE snapshots SET read_last_send_id = (SELECT COUNT(*) FROM carried k
    WHERE k.sent_order <= snapshots.read_last_sent_order);
ALTER TABLE snapshots ADD COLUMN outdated_by_upgrade INTEGER NOT NULL DEFAULT 0;
UPDATE snapshots SET outdated_by_upgrade = 1 WHERE EXISTS (SELECT 1 FROM runs r JOIN run_changes c ON c.run_id = r.id
    WHERE r.project_id = snapshots.project_id AND c.sent_action IS NOT NULL
      AND (c.sent_order IS NULL OR c.sent_order > snapshots.read_last_sent_order)
      AND c.id NOT IN (SELECT change_id FROM carried));
DROP TABLE carried;
DROP INDEX run_changes_sent;
DROP INDEX run_changes_sent_order;
ALTER TABLE run_changes DROP COLUMN sent_action;
ALTER TABLE run_changes DROP COLUMN sent_target_added;
ALTER TABLE run_changes DROP COLUMN sent_executed_by;
ALTER TABLE run_changes DROP COLUMN sent_order;
ALTER TABLE run_changes DROP COLUMN sent_values;
ALTER TABLE snapshots DROP COLUMN read_last_sent_order;
ALTER TABLE runs ADD COLUMN directory_id TEXT NOT NULL DEFAULT '';
UPDATE runs SET directory_id = COALESCE((SELECT CASE s.provider
      WHEN 'activeDirectory' THEN CASE WHEN runs.domain = '' THEN '' ELSE 'activeDirectory:' || lower(runs.domain) END
      ELSE 'demo:before-version-8' END
    FROM snapshots s WHERE s.id = runs.snapshot_id), '');
CREATE INDEX audit_log_successes ON audit_log(user_dn, attribute, id, run_id, change_id, action, target_added,
  before_value, after_value, result) WHERE result = 'success';
)";

constexpr std::array<std::string_view, 8> kMigrations{kMigration1, kMigration2, kMigration3, kMigration4,
                                                      kMigration5, kMigration6, kMigration7, kMigration8};

Result<std::int64_t> user_version(Database& db) {
  VEXA_TRY(auto stmt, db.prepare("PRAGMA user_version"));
  VEXA_TRY(const bool row, stmt.step());
  if (!row) return std::unexpected(CoreError::storage("PRAGMA user_version returned no row"));
  return stmt.integer(0);
}

}  // namespace

std::span<const std::string_view> migrations() { return kMigrations; }

Result<void> migrate(Database& db) {
  VEXA_TRY(const std::int64_t version, user_version(db));
  if (version < 0) return {};
  for (auto number = static_cast<std::size_t>(version); number < kMigrations.size(); ++number) {
    const std::string batch = fmt::format("BEGIN; {}; PRAGMA user_version = {}; COMMIT;",
                                          kMigrations[number], number + 1);
    if (auto ok = db.exec(batch); !ok) {
      // The batch stopped inside its own transaction: leave nothing of it behind.
      if (db.in_transaction()) (void)db.exec("ROLLBACK");
      return ok;
    }
  }
  return {};
}

Result<Database> open_database(const std::filesystem::path& path) {
  VEXA_TRY(Database db, Database::open(path));
  VEXA_CHECK(db.exec("PRAGMA foreign_keys = 'ON'"));
  VEXA_CHECK(db.exec("PRAGMA journal_mode = 'WAL'"));
  VEXA_CHECK(migrate(db));
  return db;
}

}  // namespace vexa::core::storage
