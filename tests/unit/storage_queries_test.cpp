/*
 * Tests the storage queries against a real database that each fixture opens in its own temporary
 * folder, seeded with project 'p' and its plan 'pl'. Each test adds rows with raw SQL, then checks
 * what the query functions return: their sort order, derived counts and flags, not-found errors by
 * kind, and column parse failures reported as storage errors. The last test checks require_text on
 * its own, with no database.
 */
#include <gtest/gtest.h>

#include "core/storage/queries.hpp"
#include "core/storage/schema.hpp"
#include "support/temp_dir.hpp"

namespace vexa::core::storage {
namespace {

class StorageQueriesTest : public ::testing::Test {
 protected:
  // tmp is declared before db, so it exists when open_database uses its path here. The seeded
  // connection JSON is the readable baseline that BadColumnsFailTheRowAsStorage restores before
  // each case.
  StorageQueriesTest() : db(std::move(*open_database(tmp / "vexa-orrin.db"))) {
    EXPECT_TRUE(db.exec(R"(INSERT INTO projects VALUES ('p', 'P', '{"server":"","domain":"d","username":"u"}', 't', 't');
                           INSERT INTO plans VALUES ('pl', 'p', 'Plan', 't', 't');)"));
  }
  // A failed ASSERT here returns only from this helper, so the caller continues; the SQL goes into
  // the failure message.
  void exec(const std::string& sql) { ASSERT_TRUE(db.exec(sql)) << sql; }

  test::TempDir tmp;
  Database db;
};

// Traced: 'company' sorts before 'department', giving 2. The 'A' targets follow, 5 then 3 by
// creation day, then B (1), Z (7), lowercase a (4, byte 0x61) and Ä (6). Group 8 belongs to plan
// 'other' and is left out.
TEST_F(StorageQueriesTest, GroupsComeInByteOrderOfAttributeThenTargetThenCreation) {
  exec("INSERT INTO plans VALUES ('other', 'p', 'Other', 't', 't')");
  exec(R"(INSERT INTO norm_groups VALUES
      ('1', 'pl', 'department', '["x"]', 'B', '2026-01-01T00:00:00.000Z', 't'),
      ('2', 'pl', 'company', '["x"]', 'Z', '2026-01-01T00:00:00.000Z', 't'),
      ('3', 'pl', 'department', '["x"]', 'A', '2026-01-02T00:00:00.000Z', 't'),
      ('4', 'pl', 'department', '["x"]', 'a', '2026-01-01T00:00:00.000Z', 't'),
      ('5', 'pl', 'department', '["x"]', 'A', '2026-01-01T00:00:00.000Z', 't'),
      ('6', 'pl', 'department', '["x"]', 'Ä', '2026-01-01T00:00:00.000Z', 't'),
      ('7', 'pl', 'department', '["x"]', 'Z', '2026-01-01T00:00:00.000Z', 't'),
      ('8', 'other', 'company', '["x"]', 'A', '2026-01-01T00:00:00.000Z', 't');)");
  auto groups = list_plan_groups(db, "pl");
  ASSERT_TRUE(groups);
  std::string ids;
  for (const auto& g : *groups) ids += g.id;
  EXPECT_EQ(ids, "2531746");  // "Ä" (0xC3 0x84) sorts after every ASCII letter
}

// The group row is inserted directly, without touching the plan, so a count that rises proves it
// is computed at read time and not stored.
TEST_F(StorageQueriesTest, PlanGroupCountIsCountedOnEveryRead) {
  EXPECT_EQ(get_plan(db, "pl")->group_count, 0u);
  exec(R"(INSERT INTO norm_groups VALUES ('g', 'pl', 'title', '["x"]', 'X', 't', 't'))");
  EXPECT_EQ(get_plan(db, "pl")->group_count, 1u);
}

// ensure_found turns 0 into not_found of the given kind and 1 into success. touch_plan on an
// unknown plan still succeeds.
TEST_F(StorageQueriesTest, MissingRowsAreNotFoundWithTheirKind) {
  EXPECT_EQ(get_project(db, "x").error(), CoreError::not_found("project"));
  EXPECT_EQ(get_plan(db, "x").error(), CoreError::not_found("plan"));
  EXPECT_EQ(get_group(db, "x").error(), CoreError::not_found("group"));
  EXPECT_EQ(get_snapshot(db, 42).error(), CoreError::not_found("snapshot"));
  EXPECT_EQ(ensure_found(0, "group").error(), CoreError::not_found("group"));
  EXPECT_TRUE(ensure_found(1, "group"));
  EXPECT_TRUE(touch_plan(db, "nothing"));
}

// Id 7 wins over id 3 even though id 3's taken_at is later, so ordering is by id and not by time.
TEST_F(StorageQueriesTest, LatestSnapshotIsTheHighestNumber) {
  EXPECT_EQ(*find_latest_snapshot(db, "p"), std::nullopt);
  exec(R"(INSERT INTO snapshots (id, project_id, provider, domain, server, base_dn, taken_at, user_count)
            VALUES (3, 'p', 'demo', 'd', 's', 'b', '2030-01-01T00:00:00.000Z', 5);
          INSERT INTO snapshots (id, project_id, provider, domain, server, base_dn, taken_at, user_count)
            VALUES (7, 'p', 'demo', 'd', 's', 'b', '2020-01-01T00:00:00.000Z', 6);)");
  auto latest = find_latest_snapshot(db, "p");
  ASSERT_TRUE(latest && *latest);
  EXPECT_EQ((*latest)->id, 7);
  EXPECT_EQ((*latest)->user_count, 6u);
}

// Traced: snapshot 1 recorded audit id 5 and send id 3 at read start. It becomes outdated by a
// success (apply or rollback) of a project-p run with an audit id above 5, or by a send above 3
// whose last column is still 1. A conflict, id 4 (at or below 5), send 3 and project q's rows do
// not count.
TEST_F(StorageQueriesTest, ASnapshotIsOutdatedOnceARunOfItsProjectChangedTheDirectoryAfterTheReadBegan) {
  // The snapshot's read began after audit entry 5 and send 3 were written, at 10:00 by its clock;
  // runs of project p (and one of project q) leave audit entries and sends as given. The times
  // of the entries say nothing: a clock may run ahead or behind.
  struct Case {
    const char* name;
    const char* run_sql;
    bool outdated;
  };
  const Case cases[] = {
      {"no run", "", false},
      {"a change made before the read, stamped after it",
       "INSERT INTO audit_log VALUES (5, 1, 1, '2026-01-01T11:00:00.000Z', 'apply', 'me', 'dn', 'D', 'title', 'a', 'b', "
       "'g', 'success', NULL, NULL);",
       false},
      {"a change made after the read, stamped before it",
       "INSERT INTO audit_log VALUES (6, 1, 1, '2026-01-01T09:00:00.000Z', 'apply', 'me', 'dn', 'D', 'title', 'a', 'b', "
       "'g', 'success', NULL, NULL);",
       true},
      {"a rollback after the read", "INSERT INTO audit_log VALUES (6, 1, 1, '2026-01-01T10:30:00.000Z', 'rollback', "
                                    "'me', 'dn', 'D', 'title', 'b', 'a', 'g', 'success', NULL, NULL);",
       true},
      {"only a conflict after the read, behind an older success",
       "INSERT INTO audit_log VALUES (4, 1, 1, '2026-01-01T09:00:00.000Z', 'apply', 'me', 'dn', 'D', 'title', 'a', 'b', "
       "'g', 'success', NULL, NULL);"
       "INSERT INTO audit_log VALUES (7, 1, 1, '2026-01-01T11:00:00.000Z', 'redo', 'me', 'dn', 'D', 'title', 'a', 'b', "
       "'g', 'conflict', 'x', NULL);",
       false},
      {"a modification sent after the read and never recorded",
       "INSERT INTO sends VALUES (4, 1, 'apply', 1, 'me', '[\"a\"]', 1);", true},
      {"a modification sent before the read and never recorded",
       "INSERT INTO sends VALUES (3, 1, 'redo', 1, 'me', '[\"a\"]', 1);", false},
      {"a modification sent after the read, its outcome found since",
       "INSERT INTO sends VALUES (4, 1, 'apply', 1, 'me', '[\"a\"]', 0);", false},
      {"a change of another project's run", "INSERT INTO audit_log VALUES (9, 2, 2, '2026-01-01T11:00:00.000Z', "
                                            "'apply', 'me', 'dn', 'D', 'title', 'a', 'b', 'g', 'success', NULL, NULL);"
                                            "INSERT INTO sends VALUES (8, 2, 'apply', 1, 'me', '[\"a\"]', 1);",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh database per case keeps one case's rows from affecting the next.
    test::TempDir dir;
    Database d = std::move(*open_database(dir / "vexa-orrin.db"));
    ASSERT_TRUE(d.exec(R"(INSERT INTO projects VALUES ('p', 'P', '{}', 't', 't'), ('q', 'Q', '{}', 't', 't');
        INSERT INTO snapshots (id, project_id, provider, domain, server, base_dn, taken_at, user_count, read_started_at,
                               read_last_audit_id, read_last_send_id)
          VALUES (1, 'p', 'demo', 'd', 's', 'b', '2026-01-01T10:05:00.000Z', 1, '2026-01-01T10:00:00.000Z', 5, 3),
                 (2, 'q', 'demo', 'd', 's', 'b', '2026-01-01T08:00:00.000Z', 1, NULL, 0, 0);
        INSERT INTO runs VALUES (1, 'p', 'pl', 'Plan', 1, 'd', 'me', 't', NULL, ''),
                                (2, 'q', 'pl', 'Plan', 2, 'd', 'me', 't', NULL, '');
        INSERT INTO run_changes (id, run_id, user_dn, display_name, attribute, old_value, new_value, group_id,
                                 target_added, state, updated_at)
          VALUES (1, 1, 'dn', 'D', 'title', 'a', 'b', 'g', 0, 'pending', 't'),
                 (2, 2, 'dn', 'D', 'title', 'a', 'b', 'g', 0, 'pending', 't');)"));
    // The "no run" case passes an empty string, which exec must accept.
    ASSERT_TRUE(d.exec(c.run_sql));
    // Both read paths must compute the same flag.
    const auto by_id = get_snapshot(d, 1);
    const auto latest = find_latest_snapshot(d, "p");
    ASSERT_TRUE(by_id && latest && *latest);
    EXPECT_EQ(by_id->outdated, c.outdated);
    EXPECT_EQ((*latest)->outdated, c.outdated);
  }
}

// Each case must make get_project fail with a Storage error whose text contains the given
// fragment: a number where a string is expected, a duplicate key, or a name stored as a blob.
TEST_F(StorageQueriesTest, BadColumnsFailTheRowAsStorage) {
  struct Case {
    const char* sql;
    const char* message_part;
  };
  const Case cases[] = {
      {"UPDATE projects SET connection = '{\"server\":1}'", " at line 1 column "},
      {"UPDATE projects SET connection = '{\"server\":\"\",\"server\":\"\",\"domain\":\"d\",\"username\":\"u\"}'",
       "duplicate field `server`"},
      {"UPDATE projects SET name = x'35'", "not text"},
  };
  for (const Case& c : cases) {
    // This restores a valid row first, so the previous case's broken column cannot be the cause of
    // this case's failure.
    exec("UPDATE projects SET name = 'P', connection = '{\"server\":\"\",\"domain\":\"d\",\"username\":\"u\"}'");
    ASSERT_TRUE(get_project(db, "p")) << c.sql;
    exec(c.sql);
    auto project = get_project(db, "p");
    ASSERT_FALSE(project) << c.sql;
    EXPECT_EQ(project.error().kind(), CoreError::Kind::Storage);
    EXPECT_NE(project.error().text().find(c.message_part), std::string::npos) << project.error().text();
  }
}

// Only leading and trailing White_Space is trimmed; a no-break space between words stays. Input
// that is empty after trimming (U+0085 and U+2029 included) gives the same error as the empty
// string. U+200B is kept as text.
TEST(RequireTextTest, TrimsUnicodeWhiteSpace) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: rejected
  };
  const Case cases[] = {
      {"  name  ", "name"},
      {"\t\n\v\f\r x \u00a0\u2028\u3000", "x"},
      {"a \u00a0 b", "a \u00a0 b"},
      {" \t ", nullptr},
      {"", nullptr},
      {"\u0085\u2029", nullptr},
      {"\u200b", "\u200b"},  // zero-width space is not White_Space
  };
  for (const Case& c : cases) {
    auto got = require_text(c.in, "Plan name");
    if (c.out == nullptr) {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(fmt_core_error(got.error()), "Validation failed: Plan name must not be empty");
    } else {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, c.out);
    }
  }
}

}  // namespace
}  // namespace vexa::core::storage
