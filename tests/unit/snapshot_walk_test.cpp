// The computations that read the latest snapshot's users one at a time: the preview against a
// plain rendering of its definition over the loaded user list, the replies written without a tree
// against the tree's dump, and the order of the failures of the commands that walk the users.

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/model/json_text.hpp"
#include "core/model/records_json.hpp"
#include "core/storage/queries.hpp"
#include "core/storage/schema.hpp"
#include "core/workflow/attribute_overview.hpp"
#include "core/workflow/attributes.hpp"
#include "core/workflow/dn.hpp"
#include "core/workflow/fingerprint.hpp"
#include "core/workflow/latest_snapshot.hpp"
#include "core/workflow/preview.hpp"
#include "support/app_fixture.hpp"
#include "support/temp_dir.hpp"

namespace vexa::core::workflow {
namespace {

using Attributes = std::map<std::string, std::vector<std::string>>;

// The preview as its definition reads, over the whole user list in storage order.
Preview preview_by_definition(storage::Database& db, const std::string& plan_id) {
  // Always reads project "p", the only project the fixture creates.
  const SnapshotWithUsers latest = *load_latest_snapshot_users(db, "p");
  const std::vector<model::NormGroup> groups = *storage::list_plan_groups(db, plan_id);
  // Keyed by the exact attribute spelling and value. When two groups list the same value, the
  // later group in list order wins.
  std::map<std::pair<std::string, std::string>, const model::NormGroup*> lookup;
  std::set<std::string> names;
  for (const model::NormGroup& group : groups) {
    names.insert(group.attribute);
    // The set of attributes comes from the groups, so users are only looked up under a group's
    // spelling. A "DEPARTMENT" group finds no user holding "Department".
    for (const std::string& value : group.source_values) lookup[{group.attribute, value}] = &group;
  }
  Preview preview;
  preview.plan_id = plan_id;
  preview.snapshot = latest.snapshot;
  for (const model::SnapshotUser& user : latest.users) {
    for (const std::string& name : names) {
      const auto values = user.attributes.find(name);
      if (values == user.attributes.end()) continue;
      // A value repeated in one user's list yields one change.
      std::set<std::string> seen;
      for (const std::string& value : values->second) {
        if (!seen.insert(value).second) continue;
        const auto mapped = lookup.find({name, value});
        // Skips values no group lists and values already equal to their target. For example, a
        // group mapping y to y changes nothing.
        if (mapped == lookup.end() || value == mapped->second->target_value) continue;
        preview.changes.push_back(PlannedChange{user.dn, user.display_name, user.account_name, dn_parent(user.dn), name,
                                                value, mapped->second->target_value, mapped->second->id});
      }
    }
  }
  // Orders by byte comparison of attribute, display name, DN, then old value, so "Al" sorts before
  // "al".
  std::ranges::stable_sort(preview.changes, [](const PlannedChange& a, const PlannedChange& b) {
    return std::tie(a.attribute, a.display_name, a.user_dn, a.old_value) <
           std::tie(b.attribute, b.display_name, b.user_dn, b.old_value);
  });
  // Counts distinct DNs, so a user with changes in two attributes counts once.
  std::set<std::string> affected;
  for (const PlannedChange& change : preview.changes) {
    affected.insert(change.user_dn);
    ++preview.summary.changes_per_attribute[change.attribute];
  }
  preview.summary.total_changes = static_cast<std::uint32_t>(preview.changes.size());
  preview.summary.users_affected = static_cast<std::uint32_t>(affected.size());
  // Strictly more than 50: 50 changes need no typed confirmation, 51 do.
  preview.summary.requires_typed_confirmation = preview.changes.size() > 50;
  std::set<std::string> counted;
  for (const std::string& name : names) {
    const std::optional<AttributeInfo> row = find_attribute(name);
    // Unknown attribute names are skipped. Two spellings resolving to the same LDAP name are
    // summed once.
    if (!row || !counted.insert(row->ldap_name).second) continue;
    preview.ungrouped_values += compute_attribute_overview(latest.users, *row, groups).ungrouped_values;
  }
  // The fingerprint depends on the sorted changes alone.
  preview.fingerprint = preview_fingerprint(preview.changes);
  return preview;
}

// One project 'p' with the plan 'pl' in a database file of its own.
class SnapshotWalkTest : public ::testing::Test {
 protected:
  // The temp directory must exist before the database opens in it; `tmp` is declared before `db`,
  // so it is constructed first.
  SnapshotWalkTest() : db(std::move(*storage::open_database(tmp / "vexa-orrin.db"))) {
    exec(R"(INSERT INTO projects VALUES ('p', 'P', '{"server":"","domain":"d","username":"u"}', 't', 't');
            INSERT INTO plans VALUES ('pl', 'p', 'Plan', 't', 't');)");
  }

  // A failed ASSERT here returns from this helper only; the calling test continues.
  void exec(const std::string& sql) { ASSERT_TRUE(db.exec(sql)) << sql; }

  // The user count stays 0 however many users follow. The new row id is kept for add_user.
  void add_snapshot() {
    exec("INSERT INTO snapshots (project_id, provider, domain, server, base_dn, taken_at, user_count) VALUES "
         "('p', 'demo', 'DEMO.LOCAL', 'dc1', 'DC=demo,DC=local', '2026-01-01T00:00:00.000Z', 0)");
    snapshot = db.last_insert_rowid();
  }

  // Each user's account name is "acct-" followed by the display name, so equal display names give
  // equal account names.
  void add_user(const std::string& dn, const std::string& display_name, const Attributes& attributes) {
    auto stmt = db.prepare("INSERT INTO snapshot_users VALUES (?1, ?2, ?3, ?4, ?5)");
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->bind(1, snapshot));
    ASSERT_TRUE(stmt->bind(2, std::string_view(dn)));
    ASSERT_TRUE(stmt->bind(3, std::string_view(display_name)));
    ASSERT_TRUE(stmt->bind(4, std::string_view("acct-" + display_name)));
    ASSERT_TRUE(stmt->bind(5, std::string_view(*model::serialize_user_attributes(attributes))));
    ASSERT_TRUE(stmt->run());
  }

  // The group id is bound twice (?1 appears twice), and every group belongs to plan 'pl'.
  void add_group(const std::string& id, const std::string& attribute, const std::vector<std::string>& sources,
                 const std::string& target) {
    auto stmt = db.prepare("INSERT INTO norm_groups VALUES (?1, 'pl', ?2, ?3, ?4, ?1, 't')");
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->bind(1, std::string_view(id)));
    ASSERT_TRUE(stmt->bind(2, std::string_view(attribute)));
    ASSERT_TRUE(stmt->bind(3, std::string_view(*model::serialize_source_values(sources))));
    ASSERT_TRUE(stmt->bind(4, std::string_view(target)));
    ASSERT_TRUE(stmt->run());
  }

  test::TempDir tmp;
  storage::Database db;
  // The id of the most recent snapshot, used by add_user.
  std::int64_t snapshot = 0;
};

// Random snapshots and unvalidated groups drawn from small sets, so that equal display names,
// repeated values, values listed by two groups, targets among the sources, other spellings of an
// attribute and unknown attributes all occur.
TEST_F(SnapshotWalkTest, PreviewAndRepliesFollowTheirDefinitions) {
  // Display names that differ only by case or a trailing space, plus an empty one and a non-ASCII
  // one, test the sort order.
  const std::vector<std::string> display_names{"al", "Al", "b", "", "\xC3\x89mile", "al "};
  const std::vector<std::string> user_attributes{"department", "company", "title", "costCenter", "Department"};
  const std::vector<std::string> group_attributes{"department", "company", "title", "costCenter", "DEPARTMENT"};
  // Case variants, a trailing space, an empty text, a non-ASCII letter, and a quote with a newline
  // exercise matching and JSON escaping.
  const std::vector<std::string> values{"", "x", "X", "y", "Sales", "sales", "Sales ", "\xC3\xA4", "a\"b\n"};
  // A fixed seed makes every round reproducible.
  std::mt19937 random(20260101);
  const auto pick = [&](const std::vector<std::string>& from) {
    return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random)];
  };
  // Inclusive of `most`, so zero users, attributes or groups can occur.
  const auto up_to = [&](std::size_t most) { return std::uniform_int_distribution<std::size_t>(0, most)(random); };

  std::size_t changes = 0;
  std::size_t ungrouped = 0;
  for (int round = 0; round < 40; ++round) {
    // Each round replaces all groups and snapshots inside one transaction, committed once
    // everything is inserted.
    exec("BEGIN; DELETE FROM norm_groups; DELETE FROM snapshots;");
    add_snapshot();
    const std::size_t users = up_to(round < 20 ? 12 : 80);
    for (std::size_t u = 0; u < users; ++u) {
      Attributes attributes;
      for (std::size_t a = up_to(3); a > 0; --a) {
        // The same attribute can be picked twice, appending to one list.
        std::vector<std::string>& held = attributes[pick(user_attributes)];
        for (std::size_t v = up_to(4); v > 0; --v) held.push_back(pick(values));
      }
      // Half the DNs have an escaped comma in the first component, such as "CN=u\\, 3,
      // OU=o1,DC=x", to exercise dn_parent.
      const std::string dn = up_to(1) == 0 ? fmt::format("CN=u{},OU=o{}", u, up_to(2))
                                          : fmt::format("CN=u\\, {}, OU=o{},DC=x", u, up_to(2));
      add_user(dn, pick(display_names), attributes);
    }
    for (std::size_t g = up_to(6); g > 0; --g) {
      std::vector<std::string> sources;
      for (std::size_t s = 1 + up_to(2); s > 0; --s) sources.push_back(pick(values));
      // "T" one time in four; otherwise a target drawn from the same values as the sources.
      add_group(fmt::format("g{}", g), pick(group_attributes), sources, up_to(3) == 0 ? "T" : pick(values));
    }
    exec("COMMIT");

    const auto built = build_preview(db, "pl");
    ASSERT_TRUE(built) << built.error().text();
    EXPECT_EQ(*built, preview_by_definition(db, "pl")) << "round " << round;
    // The reply text must match dumping the JSON tree byte for byte.
    EXPECT_EQ(serialize_preview(*built), model::dump_json(to_json(*built))) << "round " << round;
    changes += built->changes.size();
    ungrouped += built->ungrouped_values;

    const SnapshotWithUsers latest = *load_latest_snapshot_users(db, "p");
    const std::vector<model::NormGroup> groups = *storage::list_plan_groups(db, "pl");
    for (const AttributeInfo& attribute : supported_attributes()) {
      const AttributeOverview overview = compute_attribute_overview(latest.users, attribute, groups);
      EXPECT_EQ(serialize_attribute_overview(overview), model::dump_json(to_json(overview))) << attribute.ldap_name;
    }
  }
  // Guards against random draws that would make the comparisons vacuous.
  EXPECT_GT(changes, 100u) << "the rounds exercise the preview";
  EXPECT_GT(ungrouped, 20u);
}

TEST_F(SnapshotWalkTest, RepliesRefuseTextsThatAreNotUtf8AsTheTreeDoes) {
  // Stored JSON holds only well-formed texts; the plain columns may hold anything.
  add_snapshot();
  // "a\xC3" ends inside a UTF-8 sequence and "Q\xFF" holds a byte never valid in UTF-8.
  add_user("CN=a,OU=x", "a\xC3", {{"title", {"dev", "qa"}}});
  add_group("g1", "title", {"dev"}, "Dev");
  add_group("g2", "title", {"qa"}, "Q\xFF");
  const auto built = build_preview(db, "pl");
  ASSERT_TRUE(built);
  ASSERT_FALSE(model::dump_json(to_json(*built)));
  // Both ways of writing the reply must fail alike.
  EXPECT_EQ(serialize_preview(*built), model::dump_json(to_json(*built)));
  const AttributeOverview overview =
      compute_attribute_overview(load_latest_snapshot_users(db, "p")->users, *find_attribute("title"),
                                 *storage::list_plan_groups(db, "pl"));
  ASSERT_FALSE(model::dump_json(to_json(overview)));
  EXPECT_EQ(serialize_attribute_overview(overview), model::dump_json(to_json(overview)));
}

TEST_F(SnapshotWalkTest, AnAccumulatorFedUserByUserGivesTheListsOverview) {
  add_snapshot();
  // User a repeats x, user b adds an empty value and a title, and user c holds no attributes.
  add_user("CN=a", "a", {{"department", {"x", "y", "x"}}});
  add_user("CN=b", "b", {{"department", {"y", ""}}, {"title", {"x"}}});
  add_user("CN=c", "c", {});
  add_group("g1", "department", {"x", "z"}, "X");
  add_group("g2", "department", {"y"}, "y");
  const std::vector<model::NormGroup> groups = *storage::list_plan_groups(db, "pl");
  const AttributeInfo department = *find_attribute("department");

  auto users = LatestSnapshotUsers::open(db, "p");
  ASSERT_TRUE(users);
  EXPECT_EQ(users->snapshot().id, snapshot);
  AttributeOverviewAccumulator accumulator(department, groups);
  std::vector<model::SnapshotUser> seen;
  ASSERT_TRUE(users->for_each([&](const model::SnapshotUser& user) {
    accumulator.add_user(user);
    seen.push_back(user);
  }));
  EXPECT_FALSE(*users->next()) << "a finished walk stays finished";
  // Traced: only a and b hold a department.
  EXPECT_EQ(accumulator.users_with_value(), 2u);
  // x and y; the test expects the empty value of b not to count.
  EXPECT_EQ(accumulator.unique_values(), 2u);
  // Both x and y are listed by a group, y even though its target equals it.
  EXPECT_EQ(accumulator.grouped_values(), 2u);
  EXPECT_EQ(accumulator.ungrouped_values(), 0u);
  // finish consumes the accumulator, and its result must equal the overview computed over the
  // whole list.
  EXPECT_EQ(std::move(accumulator).finish(), compute_attribute_overview(seen, department, groups));
  // The walk yields the same users, in the same order, as the loaded list.
  EXPECT_EQ(seen, load_latest_snapshot_users(db, "p")->users);
}

}  // namespace
}  // namespace vexa::core::workflow

namespace vexa {
namespace {

using nlohmann::json;

// A project with a plan and a stored snapshot of three users, set up through SQL so that single
// rows can be broken.
class WalkFailuresTest : public test::AppFixture {
 protected:
  // The project and plan come through commands; the snapshot and users go in through SQL, and the
  // group maps x to X.
  WalkFailuresTest() {
    project_id = ok("create_project", {{"name", "P"}, {"connection", profile()}})["id"];
    plan_id = ok("create_plan", {{"projectId", project_id}, {"name", "Plan"}})["id"];
    sql(fmt::format("INSERT INTO snapshots (project_id, provider, domain, server, base_dn, taken_at, user_count) "
                    "VALUES ('{}', 'demo', 'DEMO.LOCAL', 'dc1', 'DC=demo,DC=local', '2026-01-01T00:00:00.000Z', 3)",
                    project_id));
    for (const char* name : {"a", "b", "c"}) {
      // Attaches each user to the snapshot just inserted. The doubled braces are fmt's escape for
      // a literal brace.
      sql(fmt::format(R"(INSERT INTO snapshot_users VALUES ((SELECT MAX(id) FROM snapshots), 'CN={0}', '{0}', '{0}',
                         '{{"department":["x"]}}'))",
                      name));
    }
    ok("create_group", {{"planId", plan_id},
                        {"draft", {{"attribute", "department"}, {"sourceValues", {"x"}}, {"targetValue", "X"}}}});
  }

  // Builds the expected storage answer with the same formatter the commands use.
  static json storage_error(const core::CoreError& error) {
    return {{"code", "storage"}, {"message", core::fmt_core_error(error)}};
  }

  std::string project_id, plan_id;
};

TEST_F(WalkFailuresTest, AnUnreadableUserFailsTheWholeCommandBeforeUnreadableGroups) {
  // A text where a list is required, and a number where a text is required.
  const std::string bad_user = R"({"department":"x"})";
  const std::string bad_group = "[1]";
  const json user_error = storage_error(core::model::parse_user_attributes(bad_user).error());
  const json group_error = storage_error(core::model::parse_source_values(bad_group).error());
  // The two errors must differ, or the order of the checks would not show.
  ASSERT_NE(user_error, group_error);

  struct Case {
    const char* what;
    bool user_broken;
    bool group_broken;
    json list_attributes;  // with the plan
    json others;           // attribute_overview and preview_plan
    json users_with_values;
  };
  const std::vector<Case> cases{
      {"the second user", true, false, user_error, user_error, user_error},
      {"a group", false, true, group_error, group_error, json()},
      {"both: the user comes first", true, true, user_error, user_error, user_error},
  };
  for (const Case& c : cases) {
    // Both columns are reset every round, so one case's damage does not carry into the next.
    sql(fmt::format(R"(UPDATE snapshot_users SET attributes = '{}' WHERE dn = 'CN=b';
                       UPDATE norm_groups SET source_values = '{}';)",
                    c.user_broken ? bad_user : R"({"department":["x"]})", c.group_broken ? bad_group : R"(["x"])"));
    EXPECT_EQ(fails("list_attributes", {{"projectId", project_id}, {"planId", plan_id}}), c.list_attributes) << c.what;
    EXPECT_EQ(fails("attribute_overview", {{"projectId", project_id}, {"planId", plan_id}, {"attribute", "department"}}),
              c.others)
        << c.what;
    EXPECT_EQ(fails("preview_plan", {{"planId", plan_id}}), c.others) << c.what;
    // These commands read only users, so they are checked for a broken user. Otherwise listing
    // without a plan must still succeed with all three users.
    if (c.user_broken) {
      EXPECT_EQ(fails("users_with_values", {{"projectId", project_id}, {"attribute", "department"}, {"values", {"x"}}}),
                c.users_with_values)
          << c.what;
      EXPECT_EQ(fails("list_attributes", {{"projectId", project_id}}), c.list_attributes) << c.what;
    } else {
      EXPECT_EQ(ok("list_attributes", {{"projectId", project_id}})[0]["usersWithValue"], 3) << c.what;
    }
  }
}

}  // namespace
}  // namespace vexa
