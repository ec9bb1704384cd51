// The preview over a real database file: its changes and their order, the summary, the count of
// ungrouped values, the fingerprint; the container rule of DNs; the same-directory guard.

#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/ad/directory_provider.hpp"
#include "core/model/records_json.hpp"
#include "core/storage/schema.hpp"
#include "core/workflow/dn.hpp"
#include "core/workflow/fingerprint.hpp"
#include "core/workflow/latest_snapshot.hpp"
#include "core/workflow/preview.hpp"
#include "core/workflow/same_directory.hpp"
#include "support/temp_dir.hpp"

namespace vexa::core::workflow {
namespace {

using Attributes = std::map<std::string, std::vector<std::string>>;

// One snapshot user row: its DN, its display name and its attributes, which add_user stores as
// JSON. add_user also derives the account name from the display name.
struct User {
  std::string dn;
  std::string display_name;
  Attributes attributes;
};

// One norm_groups row of plan pl: the attribute it maps, the source values it rewrites and the one
// target they all become.
struct Group {
  std::string id;
  std::string attribute;
  std::vector<std::string> sources;
  std::string target;
};

// The fingerprint a preview without changes must carry; it is also what preview_fingerprint
// returns for an empty list of changes.
constexpr const char* kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// One project 'p' with the plan 'pl'; snapshots, users and groups are added by each test.
class PreviewTest : public ::testing::Test {
 protected:
  // tmp is declared before db, so the temp directory exists when the database file is opened in
  // it. Each test therefore starts from its own fresh database holding only project p and plan pl.
  PreviewTest() : db(std::move(*storage::open_database(tmp / "vexa-orrin.db"))) {
    exec(R"(INSERT INTO projects VALUES ('p', 'P', '{"server":"","domain":"d","username":"u"}', 't', 't');
            INSERT INTO plans VALUES ('pl', 'p', 'Plan', 't', 't');)");
  }

  // A fatal assertion inside a void helper returns only from the helper, so a failed statement is
  // reported with its SQL and the test carries on.
  void exec(const std::string& sql) { ASSERT_TRUE(db.exec(sql)) << sql; }

  // Every snapshot belongs to project p with the same provider, domain, server, base DN and time.
  // user_count stays 0 however many users are added, which the JSON test expects. The new rowid is
  // returned.
  std::int64_t add_snapshot() {
    exec("INSERT INTO snapshots (project_id, provider, domain, server, base_dn, taken_at, user_count) VALUES "
         "('p', 'demo', 'DEMO.LOCAL', 'dc1', 'DC=demo,DC=local', '2026-01-01T00:00:00.000Z', 0)");
    return db.last_insert_rowid();
  }

  void add_user(std::int64_t snapshot, const User& user) {
    auto stmt = db.prepare("INSERT INTO snapshot_users VALUES (?1, ?2, ?3, ?4, ?5)");
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->bind(1, snapshot));
    ASSERT_TRUE(stmt->bind(2, std::string_view(user.dn)));
    ASSERT_TRUE(stmt->bind(3, std::string_view(user.display_name)));
    // The account name is built as acct- plus the display name, which is why the JSON test expects
    // acct-John Doe.
    ASSERT_TRUE(stmt->bind(4, std::string_view("acct-" + user.display_name)));
    // This text is the attributes column that build_preview parses back; FailuresEndTheCall
    // overwrites it to make that parse fail.
    ASSERT_TRUE(stmt->bind(5, std::string_view(*model::serialize_user_attributes(user.attributes))));
    ASSERT_TRUE(stmt->run());
  }

  std::int64_t add_snapshot_with(const std::vector<User>& users) {
    const std::int64_t snapshot = add_snapshot();
    for (const User& user : users) add_user(snapshot, user);
    return snapshot;
  }

  void add_group(const Group& group) {
    // The plan is fixed to pl, and the time and last column are constants; only id, attribute,
    // source values and target vary per group.
    auto stmt = db.prepare("INSERT INTO norm_groups VALUES (?1, 'pl', ?2, ?3, ?4, '2026-01-01T00:00:00.000Z', 't')");
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->bind(1, std::string_view(group.id)));
    ASSERT_TRUE(stmt->bind(2, std::string_view(group.attribute)));
    ASSERT_TRUE(stmt->bind(3, std::string_view(*model::serialize_source_values(group.sources))));
    ASSERT_TRUE(stmt->bind(4, std::string_view(group.target)));
    ASSERT_TRUE(stmt->run());
  }

  // On failure the error text becomes a test failure and an empty Preview is returned. A broken
  // build then shows up in the comparisons that follow instead of ending the test.
  Preview preview() {
    auto built = build_preview(db, "pl");
    EXPECT_TRUE(built) << (built ? "" : built.error().text());
    return built ? *built : Preview{};
  }

  test::TempDir tmp;
  storage::Database db;
};

// Each change renders as attribute, display name, DN, 'old'>'new'@group, joined by '; '. One
// string comparison thus checks both the contents and the order.
std::string render_changes(const std::vector<PlannedChange>& changes) {
  std::string out;
  for (const PlannedChange& c : changes) {
    out += fmt::format("{}{} {} {} '{}'>'{}'@{}", out.empty() ? "" : "; ", c.attribute, c.display_name, c.user_dn,
                       c.old_value, c.new_value, c.group_id);
  }
  return out;
}

// Per-attribute counts are joined in the map's iteration order; the doubled braces in the format
// string are literal braces around them.
std::string render_summary(const Preview& p) {
  std::string per_attribute;
  for (const auto& [attribute, count] : p.summary.changes_per_attribute) {
    per_attribute += fmt::format("{}{}:{}", per_attribute.empty() ? "" : ",", attribute, count);
  }
  return fmt::format("total={} users={} {{{}}} ungrouped={}", p.summary.total_changes, p.summary.users_affected,
                     per_attribute, p.ungrouped_values);
}

TEST_F(PreviewTest, ChangesTheirOrderAndSummary) {
  // changes and summary are the expected outputs of render_changes and render_summary.
  struct Case {
    const char* what;
    std::vector<User> users;
    std::vector<Group> groups;
    std::string changes;
    std::string summary;
  };
  // First case traced: Ann holds x twice and y once, and g1 maps x and y to X. The repeated x
  // gives one change and y another, so the total is 2 for one user. Second case: Sales already
  // equals the target and stays. sales and 'Sales ' are listed and change. SALES is listed nowhere
  // and is the one ungrouped value. In the last case, DEPARTMENT matches no stored key, so HR
  // stays ungrouped and only IT changes.
  const std::vector<Case> cases{
      {"a value held twice changes once; two values of one group change both; one user affected",
       {{"CN=a", "Ann", {{"departmentNumber", {"x", "x", "y"}}}}},
       {{"g1", "departmentNumber", {"x", "y"}, "X"}},
       "departmentNumber Ann CN=a 'x'>'X'@g1; departmentNumber Ann CN=a 'y'>'X'@g1",
       "total=2 users=1 {departmentNumber:2} ungrouped=0"},
      {"the exact target changes nothing; another case or a trailing blank does; unlisted case stays",
       {{"CN=a", "a", {{"department", {"Sales"}}}},
        {"CN=b", "b", {{"department", {"sales"}}}},
        {"CN=c", "c", {{"department", {"Sales "}}}},
        {"CN=d", "d", {{"department", {"SALES"}}}}},
       {{"g1", "department", {"Sales", "sales", "Sales "}, "Sales"}},
       "department b CN=b 'sales'>'Sales'@g1; department c CN=c 'Sales '>'Sales'@g1",
       "total=2 users=2 {department:2} ungrouped=1"},
      {"by attribute, then display name, then DN, then old value, all in byte order",
       {{"CN=z2", "Zoe", {{"department", {"y", "x"}}}},
        {"CN=z1", "Zoe", {{"department", {"x"}}}},
        {"CN=a", "al", {{"company", {"c"}}, {"department", {"x"}}, {"departmentNumber", {"1"}}}}},
       {{"g1", "department", {"x", "y"}, "Z"}, {"g2", "company", {"c"}, "C"}, {"g3", "departmentNumber", {"1"}, "01"}},
       "company al CN=a 'c'>'C'@g2; department Zoe CN=z1 'x'>'Z'@g1; department Zoe CN=z2 'x'>'Z'@g1; "
       "department Zoe CN=z2 'y'>'Z'@g1; department al CN=a 'x'>'Z'@g1; departmentNumber al CN=a '1'>'01'@g3",
       "total=6 users=3 {company:1,department:4,departmentNumber:1} ungrouped=0"},
      {"a group of an unknown attribute changes values but counts no ungrouped ones",
       {{"CN=u", "u", {{"costCenter", {"1", "2"}}, {"title", {"dev"}}}}},
       {{"g1", "costCenter", {"1"}, "100"}, {"g2", "title", {"Developer"}, "Dev"}},
       "costCenter u CN=u '1'>'100'@g1", "total=1 users=1 {costCenter:1} ungrouped=1"},
      {"attributes without a group count no ungrouped values",
       {{"CN=u", "u", {{"department", {"HR"}}, {"title", {"x"}}}}},
       {{"g1", "department", {"Sales"}, "S"}},
       "", "total=0 users=0 {} ungrouped=1"},
      {"a second spelling of an attribute matches no stored key and does not count it twice",
       {{"CN=u", "u", {{"department", {"HR", "IT"}}}}},
       {{"g1", "DEPARTMENT", {"HR"}, "Human Resources"}, {"g2", "department", {"IT"}, "I.T."}},
       "department u CN=u 'IT'>'I.T.'@g2", "total=1 users=1 {department:1} ungrouped=1"},
  };
  for (const Case& c : cases) {
    // Groups and snapshots are cleared each round, so the preview sees only this case's groups and
    // its newly added snapshot.
    exec("DELETE FROM norm_groups; DELETE FROM snapshots;");
    add_snapshot_with(c.users);
    for (const Group& g : c.groups) add_group(g);
    const Preview p = preview();
    EXPECT_EQ(render_changes(p.changes), c.changes) << c.what;
    EXPECT_EQ(render_summary(p), c.summary) << c.what;
    // No case here comes near the count that needs typed confirmation.
    EXPECT_FALSE(p.summary.requires_typed_confirmation) << c.what;
  }
}

// A snapshot holding values but a plan without groups gives no changes and no ungrouped values.
// The confirmation word is still APPLY.
TEST_F(PreviewTest, PlanWithoutGroupsIsEmptyWithTheDigestOfNothing) {
  add_snapshot_with({{"CN=u", "u", {{"department", {"HR"}}}}});
  const Preview p = preview();
  EXPECT_EQ(render_summary(p), "total=0 users=0 {} ungrouped=0");
  EXPECT_TRUE(p.changes.empty());
  EXPECT_FALSE(p.summary.requires_typed_confirmation);
  EXPECT_EQ(p.fingerprint, kEmptyDigest);
  EXPECT_EQ(p.confirmation_word, "APPLY");
}

TEST_F(PreviewTest, TypedConfirmationAboveFiftyChanges) {
  // The threshold sits between 50 and 51 changes: 50 needs no typed confirmation, 51 does.
  const std::vector<std::pair<int, bool>> cases{{1, false}, {50, false}, {51, true}};
  add_group({"g1", "title", {"dev"}, "Dev"});
  for (const auto& [changes, typed] : cases) {
    // Only snapshots are cleared; group g1 stays in place for every round.
    exec("DELETE FROM snapshots");
    std::vector<User> users;
    // Each user holds title dev once, so n users give exactly n changes. The shared display name
    // leaves the DN to order them.
    for (int i = 0; i < changes; ++i) users.push_back({fmt::format("CN=u{}", i), "u", {{"title", {"dev"}}}});
    add_snapshot_with(users);
    const Preview p = preview();
    EXPECT_EQ(p.summary.total_changes, static_cast<std::uint32_t>(changes));
    EXPECT_EQ(p.summary.requires_typed_confirmation, typed) << changes;
  }
}

// The digest worked out by hand from the stated layout: for each change five fields, each an
// 8-byte little-endian length and the bytes.
std::string digest_of(const std::vector<std::vector<std::string>>& changes) {
  std::string bytes;
  for (const auto& fields : changes) {
    for (const std::string& field : fields) {
      // Writes the length one byte at a time from the lowest, giving 8-byte little-endian. For
      // example, the field ab becomes 02 followed by seven zero bytes, then a and b.
      for (int shift = 0; shift < 64; shift += 8) bytes += static_cast<char>((field.size() >> shift) & 0xFF);
      bytes += field;
    }
  }
  // The buffer is sized for any digest; length receives the real size, 32 bytes for SHA-256.
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr), 1);
  std::string hex;
  // Lowercase hex with two digits per byte, because the fingerprint is compared as a string.
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

TEST_F(PreviewTest, FingerprintCoversTheFiveFieldsWithLengths) {
  // Users are added b first, but the changes are expected a first, because the display names A and
  // B set the order.
  add_snapshot_with({{"CN=b,OU=X", "B", {{"department", {"ab"}}}}, {"CN=a,OU=X", "A", {{"department", {"a"}}}}});
  add_group({"g1", "department", {"a", "ab"}, "bc"});
  const Preview p = preview();
  // Per change the hashed fields are DN, attribute, old value, new value and group id; display and
  // account names are left out. With the lengths, the values a and ab give different bytes even
  // though one is a prefix of the other.
  EXPECT_EQ(p.fingerprint, digest_of({{"CN=a,OU=X", "department", "a", "bc", "g1"},
                                      {"CN=b,OU=X", "department", "ab", "bc", "g1"}}));
  EXPECT_EQ(preview_fingerprint({}), kEmptyDigest);
}

TEST_F(PreviewTest, FingerprintFollowsTheChangesOnly) {
  const std::vector<User> users{{"CN=a", "a", {{"title", {"dev", "qa"}}}}, {"CN=b", "b", {{"title", {"dev"}}}}};
  add_snapshot_with(users);
  add_group({"g1", "title", {"dev"}, "Developer"});
  const Preview first = preview();
  // dev is held by both users and qa only by a, so g1 yields two changes.
  ASSERT_EQ(first.changes.size(), 2u);
  // Two builds over unchanged rows must give identical JSON, fingerprint included.
  EXPECT_EQ(to_json(preview()).dump(), to_json(first).dump()) << "two previews of unchanged data";

  struct Step {
    const char* what;
    std::function<void()> edit;
    bool keeps;
  };
  // Each edit is applied on top of the ones before. keeps is true where only things outside the
  // changes move: the plan name, a group that matches nothing, or a new snapshot with the same
  // users. Removing g3 drops the qa change again, so the fingerprint differs from the previous
  // step's. The snapshot with only a removes b's change.
  const std::vector<Step> steps{
      {"rename the plan", [&] { exec("UPDATE plans SET name = 'Renamed' WHERE id = 'pl'"); }, true},
      {"a group that maps no held value", [&] { add_group({"g2", "title", {"tester"}, "QA"}); }, true},
      {"a new snapshot with the same users", [&] { add_snapshot_with(users); }, true},
      {"the target of a group that yields changes", [&] { exec("UPDATE norm_groups SET target_value = 'Dev' WHERE id = 'g1'"); },
       false},
      {"a group that maps a held value", [&] { add_group({"g3", "title", {"qa"}, "QA"}); }, false},
      {"a group removed", [&] { exec("DELETE FROM norm_groups WHERE id = 'g3'"); }, false},
      {"a new snapshot with one user fewer", [&] { add_snapshot_with({users[0]}); }, false},
  };
  std::string before = first.fingerprint;
  for (const Step& step : steps) {
    step.edit();
    const std::string after = preview().fingerprint;
    EXPECT_EQ(after == before, step.keeps) << step.what;
    // Moving before forward each round makes every expectation about one edit alone.
    before = after;
  }
}

TEST_F(PreviewTest, JsonKeysInRecordOrder) {
  // The DN holds an escaped comma, so its ou is everything after the next, unescaped comma,
  // without the blank that follows it. The attributes are given title first, yet the changes come
  // out company first by attribute order.
  add_snapshot_with({{"CN=Doe\\, John, OU=Sales,DC=x", "John Doe", {{"title", {"dev"}}, {"company", {"acme"}}}}});
  add_group({"g1", "title", {"dev"}, "Dev"});
  add_group({"g2", "company", {"acme"}, "ACME"});
  const Preview p = preview();
  // Compared as text, so the keys must follow record order, not alphabetical order. The snapshot
  // id is 1 because it is the first row in this fresh database. The DN's single backslash shows as
  // two because JSON escapes it.
  EXPECT_EQ(to_json(p).dump(),
            fmt::format(R"({{"planId":"pl","snapshot":{{"id":1,"projectId":"p","provider":"demo","domain":"DEMO.LOCAL",)"
                        R"("server":"dc1","baseDn":"DC=demo,DC=local","takenAt":"2026-01-01T00:00:00.000Z","userCount":0,)"
                        R"("outdated":false}},)"
                        R"("changes":[{{"userDn":"CN=Doe\\, John, OU=Sales,DC=x","displayName":"John Doe",)"
                        R"("accountName":"acct-John Doe","ou":"OU=Sales,DC=x","attribute":"company","oldValue":"acme",)"
                        R"("newValue":"ACME","groupId":"g2"}},{{"userDn":"CN=Doe\\, John, OU=Sales,DC=x",)"
                        R"("displayName":"John Doe","accountName":"acct-John Doe","ou":"OU=Sales,DC=x",)"
                        R"("attribute":"title","oldValue":"dev","newValue":"Dev","groupId":"g1"}}],)"
                        R"("summary":{{"totalChanges":2,"usersAffected":1,"changesPerAttribute":{{"company":1,"title":1}},)"
                        R"("requiresTypedConfirmation":false}},"ungroupedValues":0,"fingerprint":"{}",)"
                        R"("confirmationWord":"APPLY"}})",
                        p.fingerprint));
}

TEST_F(PreviewTest, FailuresEndTheCall) {
  struct Case {
    const char* what;
    const char* sql;  // applied to a project with one snapshot, one user and one group
    CoreError::Kind kind;
    std::string text_part;
  };
  // A string where a list belongs, a key given twice, and a number among the source values each
  // fail parsing. These are reported as storage errors that carry the parser's position or the
  // field.
  const std::vector<Case> cases{
      {"no snapshot", "DELETE FROM snapshots", CoreError::Kind::Validation, "No snapshot yet. Read the directory first."},
      {"unreadable user attributes", "UPDATE snapshot_users SET attributes = '{\"title\":\"dev\"}'",
       CoreError::Kind::Storage, " at line 1 column "},
      {"user attributes given twice", "UPDATE snapshot_users SET attributes = '{\"title\":[],\"title\":[]}'",
       CoreError::Kind::Storage, "duplicate field `title`"},
      {"unreadable source values", "UPDATE norm_groups SET source_values = '[1]'", CoreError::Kind::Storage,
       " at line 1 column "},
  };
  for (const Case& c : cases) {
    // Each case starts from one snapshot with one user and one group, and then its own statement
    // breaks one part of that.
    exec("DELETE FROM norm_groups; DELETE FROM snapshots;");
    add_snapshot_with({{"CN=u", "u", {{"title", {"dev"}}}}});
    add_group({"g1", "title", {"dev"}, "Dev"});
    exec(c.sql);
    const auto built = build_preview(db, "pl");
    ASSERT_FALSE(built) << c.what;
    EXPECT_EQ(built.error().kind(), c.kind) << c.what;
    EXPECT_NE(built.error().text().find(c.text_part), std::string::npos) << c.what << ": " << built.error().text();
  }
  // An unknown plan id is compared whole with the not-found error for plan.
  EXPECT_EQ(build_preview(db, "nope").error(), CoreError::not_found("plan"));
}

TEST_F(PreviewTest, LatestSnapshotUsersByDisplayNameThenDn) {
  // An older snapshot whose user must not be loaded.
  add_snapshot_with({{"CN=old", "old", {}}});
  // Users are given out of order; the id of the newest snapshot is kept to check which snapshot is
  // loaded.
  const std::int64_t newest = add_snapshot_with({{"CN=b", "al", {}},
                                                 {"CN=a", "al", {{"title", {"x", "x"}}}},
                                                 {"CN=z", "Zoe", {}},
                                                 {"CN=e", "\xC3\x89mile", {}}});
  const auto loaded = load_latest_snapshot_users(db, "p");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->snapshot.id, newest);
  std::string order;
  for (const auto& user : loaded->users) order += user.dn + " ";
  EXPECT_EQ(order, "CN=z CN=a CN=b CN=e ");  // Z < a < É in byte order
  // Repeated values survive loading; the list is not deduplicated.
  EXPECT_EQ(loaded->users[1].attributes.at("title"), (std::vector<std::string>{"x", "x"}));
  // A project without snapshots gets the same validation error that build_preview reports for no
  // snapshot.
  EXPECT_EQ(load_latest_snapshot_users(db, "other").error(),
            CoreError::validation("No snapshot yet. Read the directory first."));
}

TEST(DnParent, FirstUnescapedCommaEndsTheFirstComponent) {
  struct Case {
    std::string dn;
    std::string parent;
  };
  // Blanks after the comma are dropped and trailing ones kept. A parent made only of blanks, or
  // nothing after the last comma, is empty.
  const std::vector<Case> cases{
      {"CN=Doe\\, John,OU=Sales,O=Org", "OU=Sales,O=Org"},
      {"CN=A,   OU=B ", "OU=B "},
      {"CN=A", ""},
      {"", ""},
      {"CN=A\\\\,OU=B", "OU=B"},          // the first backslash escapes the second
      {"CN=A\\\\\\,B,OU=C", "OU=C"},      // \\ then \, : the next comma counts
      {"CN=A\\,OU=B", ""},                // the only comma is escaped
      {"CN=A\\", ""},                     // a trailing backslash escapes nothing
      {"CN=A,OU=B\\", "OU=B\\"},
      {"\\", ""},
      {",", ""},
      {"CN=A,", ""},
      {"CN=A, \t\n", ""},
      {"CN=A,\xC2\xA0\xE3\x80\x80\xE2\x80\xAFOU=B", "OU=B"},  // U+00A0, U+3000, U+202F
      {"CN=A,\xE2\x80\x8BOU=B", "\xE2\x80\x8BOU=B"},          // U+200B is no white space
      {"CN=A,\xFF OU=B", "\xFF OU=B"},                        // ill-formed bytes are kept
      {"CN=A\\2C B,OU=c,dc=X", "OU=c,dc=X"},                  // nothing is unescaped or folded
  };
  for (const Case& c : cases) {
    // The DN in a buffer of exactly its size, so that a read past its end is caught.
    const auto buffer = std::make_unique<char[]>(c.dn.size());
    std::memcpy(buffer.get(), c.dn.data(), c.dn.size());
    EXPECT_EQ(dn_parent(std::string_view(buffer.get(), c.dn.size())), c.parent) << c.dn;
  }
}

TEST(SameDirectory, ProviderDomainAndOptionalBaseDn) {
  // Builds what the check compares against from a connection: its provider text, domain and base
  // DN. Server, user and the other fields are not passed on.
  const auto connected = [](const ad::Connection& c) {
    return ConnectedDirectory{ad::provider_text(c.provider), c.domain, c.base_dn};
  };
  const ad::Connection ldap{ad::ProviderKind::ActiveDirectory, "CORP.EXAMPLE", "dc1", "DC=corp,DC=example", "u", "t", "t", ""};
  const ad::Connection demo{ad::ProviderKind::Demo, "DEMO.LOCAL", "demo", "DC=demo,DC=local", "u", "t", "t", ""};
  // Two LDAP connections with an empty domain that differ only in base DN.
  ad::Connection ldap_without_domain = ldap;
  ldap_without_domain.domain = "";
  ad::Connection other_ldap_without_domain = ldap_without_domain;
  other_ldap_without_domain.base_dn = "O=Other";

  struct Case {
    const char* what;
    std::string provider;
    std::string domain;
    std::optional<std::string> base_dn;
    ad::Connection connection;
    std::string error;  // empty: passes
  };
  // The message names only the stored and current domains. Cases that fail on the provider or the
  // base DN therefore show the same domain twice.
  const auto mismatch = [](std::string_view stored, std::string_view current) {
    return fmt::format("This data belongs to '{}' but the current connection is '{}'. Connect to the matching directory.",
                       stored, current);
  };
  // Domains and base DNs match ignoring ASCII case, and the base DN counts only when a stored one
  // is given. An empty domain on either side fails, even against another empty domain.
  const std::vector<Case> cases{
      {"the same directory", "activeDirectory", "CORP.EXAMPLE", "DC=corp,DC=example", ldap, ""},
      {"domain and base DN in another case", "activeDirectory", "corp.Example", "dc=CORP,dc=example", ldap, ""},
      {"no base DN given: only provider and domain", "activeDirectory", "CORP.EXAMPLE", std::nullopt, ldap, ""},
      {"the demo directory", "demo", "demo.local", "DC=demo,DC=local", demo, ""},
      {"a demo snapshot against LDAP", "demo", "CORP.EXAMPLE", std::nullopt, ldap, mismatch("CORP.EXAMPLE", "CORP.EXAMPLE")},
      {"an LDAP snapshot against the demo", "activeDirectory", "DEMO.LOCAL", std::nullopt, demo,
       mismatch("DEMO.LOCAL", "DEMO.LOCAL")},
      {"provider text compared exactly", "Demo", "DEMO.LOCAL", std::nullopt, demo, mismatch("DEMO.LOCAL", "DEMO.LOCAL")},
      {"another domain", "activeDirectory", "CORP.OTHER", std::nullopt, ldap, mismatch("CORP.OTHER", "CORP.EXAMPLE")},
      {"a domain that is a prefix", "activeDirectory", "CORP", std::nullopt, ldap, mismatch("CORP", "CORP.EXAMPLE")},
      {"only ASCII letters are folded", "activeDirectory", "\xC3\x84" "D.LOCAL", std::nullopt,
       ad::Connection{ad::ProviderKind::ActiveDirectory, "\xC3\xA4" "d.local", "s", "b", "u", "t", "t", ""},
       mismatch("\xC3\x84" "D.LOCAL", "\xC3\xA4" "d.local")},
      {"another base DN names the same domain twice", "activeDirectory", "CORP.EXAMPLE", "OU=x,DC=corp,DC=example", ldap,
       mismatch("CORP.EXAMPLE", "CORP.EXAMPLE")},
      {"two directories without a domain are not the same", "activeDirectory", "", "O=Other", other_ldap_without_domain,
       mismatch("", "")},
      {"nor with no base DN to compare", "activeDirectory", "", std::nullopt, ldap_without_domain, mismatch("", "")},
      {"an empty stored domain", "activeDirectory", "", std::nullopt, ldap, mismatch("", "CORP.EXAMPLE")},
      {"an empty connection domain", "activeDirectory", "CORP.EXAMPLE", std::nullopt, ldap_without_domain,
       mismatch("CORP.EXAMPLE", "")},
  };
  for (const Case& c : cases) {
    // Turns the optional string into the optional view the check takes, keeping nullopt for cases
    // without a base DN.
    const auto base_dn = c.base_dn ? std::optional<std::string_view>(*c.base_dn) : std::nullopt;
    const auto checked = ensure_same_directory(c.provider, c.domain, base_dn, connected(c.connection));
    // A pass is compared as an empty string, matching the empty error of the passing cases.
    EXPECT_EQ(checked ? std::string() : checked.error().text(), c.error) << c.what;
    if (!checked) {
      EXPECT_EQ(checked.error().kind(), CoreError::Kind::Validation) << c.what;
    }
  }
  // Another server and user against the same directory still passes.
  EXPECT_TRUE(ensure_same_directory("activeDirectory", "CORP.EXAMPLE", "DC=corp,DC=example",
                                    connected(ad::Connection{ad::ProviderKind::ActiveDirectory, "CORP.EXAMPLE", "dc2",
                                                             "DC=corp,DC=example", "other", "t", "t", ""})))
      << "the server is never compared";
}

}  // namespace
}  // namespace vexa::core::workflow
