// The demo directory: the generator's fixed output, and reads and modifications through the
// provider interface on the real generated directory.

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "core/ad/demo_data.hpp"
#include "core/ad/mock/mock_directory.hpp"
#include "core/model/records_json.hpp"
#include "core/workflow/attributes.hpp"

namespace vexa::core::ad {
namespace {

using model::SnapshotUser;

// Collects the LDAP name of each attribute the workflow supports, in the order
// supported_attributes() yields them, so a read through read_all covers every tracked attribute.
std::vector<std::string> supported_names() {
  std::vector<std::string> names;
  for (const auto& attribute : workflow::supported_attributes()) names.push_back(attribute.ldap_name);
  return names;
}

// A failed read records a non-fatal failure and yields an empty list, so a caller's size assertion
// then fails instead of the test dereferencing an empty result.
std::vector<SnapshotUser> read_all(DirectoryProvider& directory) {
  const auto names = supported_names();
  auto users = directory.read_users(names);
  EXPECT_TRUE(users.has_value());
  return users ? *users : std::vector<SnapshotUser>{};
}

// Returns "none" for an absent attribute so the expected rows can write absence as text. A present
// attribute must hold exactly one value, checked per name, and its first value is returned.
std::string attribute_or_none(const SnapshotUser& user, const std::string& name) {
  const auto found = user.attributes.find(name);
  if (found == user.attributes.end()) return "none";
  EXPECT_EQ(found->second.size(), 1u) << name;
  return found->second.front();
}

// Hashes the bytes with OpenSSL's one-shot EVP_Digest and writes each digest byte as two lowercase
// hex digits, high nibble first: byte 0xA7 becomes "a7". EVP_Digest sets length, which is 32 bytes
// for SHA-256, giving 64 characters.
std::string sha256_hex(const std::string& data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  // EVP_Digest returns 1 on success; any other result is recorded as a test failure.
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr), 1);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    constexpr std::string_view kDigits = "0123456789abcdef";
    hex += kDigits[digest[i] >> 4];
    hex += kDigits[digest[i] & 0xF];
  }
  return hex;
}

// The generator starts at state 42. Each step multiplies the 64-bit state by one constant, adds
// another, and returns the new state shifted right by 33, so only the top 31 bits remain and the
// output is below 2^31.
TEST(DemoRandom, FollowsTheSeedAndTheStep) {
  DemoRandom random;
  EXPECT_EQ(random.state(), 42u);
  const std::uint32_t output = random.step();
  // Unsigned 64-bit arithmetic wraps modulo 2^64, and step() must produce the same wrapped value.
  const std::uint64_t expected_state = 42ULL * 6364136223846793005ULL + 1442695040888963407ULL;
  EXPECT_EQ(random.state(), expected_state);
  EXPECT_EQ(output, static_cast<std::uint32_t>(expected_state >> 33));
  EXPECT_LT(output, 1u << 31);
}

TEST(DemoRandom, WeightedPickWalksTheRowsInOrder) {
  // With the weights 2, 0, 3 the remainder r picks: 0,1 -> a; 2,3,4 -> c; b never.
  constexpr std::array<WeightedValue, 3> kTable{{{"a", 2}, {"b", 0}, {"c", 3}}};
  // probe has the same seed as random and replays its draws. The test therefore holds only if each
  // weighted_pick consumes exactly one step, reduces it modulo the weight total 2+0+3=5, and walks
  // the rows in order. For example, r=3 passes a's range 0..1, finds nothing in b's empty range,
  // and lands in c.
  DemoRandom probe;
  DemoRandom random;
  for (int i = 0; i < 50; ++i) {
    const std::uint32_t r = probe.step() % 5;
    EXPECT_EQ(weighted_pick(random, kTable), r < 2 ? "a" : "c") << "r = " << r;
  }
}

// demo_set_attribute overwrites the existing list with a single value instead of appending:
// {"a","b"} becomes {"c"}.
TEST(DemoData, SetAttributeReplacesTheWholeList) {
  std::map<std::string, std::vector<std::string>> attributes{{"title", {"a", "b"}}};
  demo_set_attribute(attributes, "title", "c");
  EXPECT_EQ(attributes.at("title"), std::vector<std::string>{"c"});
}

// The member initialiser generates a fresh MockDirectory for each test, so modifications made in
// one test never reach another.
class DemoDirectoryTest : public ::testing::Test {
 protected:
  std::shared_ptr<mock::MockDirectory> directory = mock::generate_demo_directory();
};

// Checks generate_demo_users() directly, without the directory: the count, four rows pinned by
// index, and how many users lack each attribute. The pinned values include misspellings and short
// forms such as "Marketng" and "Muster", so the irregular entries are fixed as well as the regular
// ones.
TEST_F(DemoDirectoryTest, GeneratedUsersMatchTheKnownRows) {
  const auto users = generate_demo_users();
  ASSERT_EQ(users.size(), 1200u);
  EXPECT_EQ(users[0].account_name, "florian.meyer0");

  struct Row {
    std::size_t n;
    std::string name, ou, department, title, city, company, office;
  };
  const std::vector<Row> rows{
      {0, "Florian Meyer", "Finance", "Buchhaltung", "Sachbearbeiterin", "Köln", "Muster GmbH", "Werk 2"},
      {1, "David Hoffmann", "Marketing", "Marketng", "Software Engineer", "Hamburg", "Muster GmbH", "HQ"},
      {2, "Sarah Becker", "Marketing", "Marketing", "Abteilungsleiter", "Munich", "Muster GmbH", "none"},
      {1199, "Lukas Fischer", "HR", "Personalabteilung", "Abteilungsleiter", "Hamburg-Altona", "Muster", "none"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.n);
    const SnapshotUser& user = users[row.n];
    EXPECT_EQ(user.display_name, row.name);
    // The DN carries the display name with the generation index in parentheses, then the OU. Row 0
    // gives "CN=Florian Meyer (0),OU=Finance,OU=Users," followed by the base DN, so users who
    // share a name still get distinct DNs.
    EXPECT_EQ(user.dn, fmt::format("CN={} ({}),OU={},OU=Users,{}", row.name, row.n, row.ou, kDemoBaseDn));
    EXPECT_EQ(attribute_or_none(user, "department"), row.department);
    EXPECT_EQ(attribute_or_none(user, "title"), row.title);
    EXPECT_EQ(attribute_or_none(user, "l"), row.city);
    EXPECT_EQ(attribute_or_none(user, "company"), row.company);
    EXPECT_EQ(attribute_or_none(user, "physicalDeliveryOfficeName"), row.office);
  }

  // without counts users that lack the key entirely. Department is missing for 27 users and office
  // for 297, while title, city and company are always present.
  const auto without = [&](const std::string& name) {
    return std::ranges::count_if(users, [&](const SnapshotUser& u) { return !u.attributes.contains(name); });
  };
  EXPECT_EQ(without("department"), 27);
  EXPECT_EQ(without("physicalDeliveryOfficeName"), 297);
  EXPECT_EQ(without("title"), 0);
  EXPECT_EQ(without("l"), 0);
  EXPECT_EQ(without("company"), 0);
}

// The directory returns users in its own key order, not in generation order: the first and last
// DNs carry the generation indexes 1025 and 837.
TEST_F(DemoDirectoryTest, UsersComeInKeyOrder) {
  const auto users = read_all(*directory);
  ASSERT_EQ(users.size(), 1200u);
  EXPECT_EQ(users.front().dn, fmt::format("CN=Anna Becker (1025),OU=Sales,OU=Users,{}", kDemoBaseDn));
  EXPECT_EQ(users.back().dn, fmt::format("CN=Tobias Zimmermann (837),OU=Sales,OU=Users,{}", kDemoBaseDn));
}

// Account names lower-case the surname but keep the umlaut as the same UTF-8 letter, so "Schröder"
// yields ".schröder".
TEST_F(DemoDirectoryTest, AccountNamesKeepNonAsciiLettersLowerCased) {
  const auto users = generate_demo_users();
  const auto schroeder = std::ranges::find_if(users, [](const SnapshotUser& u) {
    return u.display_name.ends_with(" Schröder");
  });
  ASSERT_NE(schroeder, users.end());
  EXPECT_TRUE(schroeder->account_name.find(".schröder") != std::string::npos) << schroeder->account_name;
}

// Some generated values end in a space, and both generation and storage must keep it: "IT " is a
// different value from "IT". holds checks only each user's first value.
TEST_F(DemoDirectoryTest, ValuesKeepTheirTrailingSpaces) {
  const auto users = generate_demo_users();
  const auto holds = [&](const std::string& name, const std::string& value) {
    return std::ranges::any_of(users, [&](const SnapshotUser& u) {
      const auto found = u.attributes.find(name);
      return found != u.attributes.end() && found->second.front() == value;
    });
  };
  EXPECT_TRUE(holds("department", "IT "));
  EXPECT_TRUE(holds("department", "Produktion "));
  EXPECT_TRUE(holds("l", "München "));
}

// Any drift in a table, a weight, a draw or the key order changes this digest. It was taken from
// this implementation after the facts checked above held, and agrees with a separate script that
// followed the same description of the generator.
TEST_F(DemoDirectoryTest, WholeDirectoryMatchesItsDigest) {
  // The digest is taken over the serialized snapshot text. It therefore covers the values,
  // read_all's key order and the output format of serialize_snapshot_users.
  const auto users = read_all(*directory);
  const auto text = model::serialize_snapshot_users(users);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(sha256_hex(*text), "dd13d42c3fe7eaf6f677cc36afcbf61fc94b57984c802f56cd908bbdbbee245d");
}

// Generation is deterministic: two separately generated directories read identically.
TEST_F(DemoDirectoryTest, TwoGenerationsAreIdentical) {
  const auto again = mock::generate_demo_directory();
  EXPECT_EQ(read_all(*directory), read_all(*again));
}

// A modify with neither a remove nor an add still applies. The second modify swaps the first
// user's title for "Chef", so this instance now differs from its original read. A fresh generation
// matches that read again, showing that modifications live only in the instance.
TEST_F(DemoDirectoryTest, ANewGenerationForgetsModifications) {
  const auto before = read_all(*directory);
  const std::string dn = before.front().dn;
  ASSERT_TRUE(directory->modify(dn, "title", std::nullopt, std::nullopt).is_applied());
  ASSERT_TRUE(directory->modify(dn, "title", before.front().attributes.at("title").front(), "Chef").is_applied());
  EXPECT_NE(read_all(*directory), before);
  EXPECT_EQ(read_all(*mock::generate_demo_directory()), before);
}

// The connection record holds fixed demo values plus a 24-character connected_at timestamp. A copy
// taken before a read, a modify and close() must still equal the record afterwards. The JSON form
// pins key names and order, taking connectedAt from the record itself.
TEST_F(DemoDirectoryTest, ConnectionDescribesTheDemo) {
  const Connection& connection = directory->connection();
  EXPECT_EQ(connection.provider, ProviderKind::Demo);
  EXPECT_EQ(connection.domain, kDemoDnsDomain);
  EXPECT_EQ(connection.server, "in-memory");
  EXPECT_EQ(connection.base_dn, kDemoBaseDn);
  EXPECT_EQ(connection.authenticated_as, "MUSTER\\demo.admin");
  EXPECT_EQ(connection.transport, "In-memory demo directory (no network)");
  EXPECT_EQ(connection.connected_at.size(), 24u);

  const Connection copy = connection;
  const std::string dn = read_all(*directory).front().dn;
  (void)directory->read_values(dn, "title");
  (void)directory->modify(dn, "title", std::nullopt, std::nullopt);
  // close() does not reset or clear the connection record.
  directory->close();
  EXPECT_EQ(directory->connection(), copy);

  // fmt turns the doubled braces into single ones. Inside the raw string, "MUSTER\\demo.admin" is
  // the JSON escape of a single backslash.
  EXPECT_EQ(to_json(connection).dump(),
            fmt::format(R"x({{"provider":"demo","domain":"MUSTER.TEST","server":"in-memory","baseDn":"DC=muster,DC=test",)x"
                        R"x("authenticatedAs":"MUSTER\\demo.admin","transport":"In-memory demo directory (no network)",)x"
                        R"x("connectedAt":"{}"}})x",
                        connection.connected_at));
}

// read_users matches requested names exactly. "Title" selects nothing even though "title" is
// stored, no generated user has "departmentNumber", and the repeated "department" causes no error.
// No empty value lists are returned, and the 27 users left without attributes are those that have
// no department.
TEST_F(DemoDirectoryTest, ReadUsersMatchesAttributeNamesExactly) {
  const std::vector<std::string> names{"Title", "department", "departmentNumber", "department"};
  const auto users = directory->read_users(names);
  ASSERT_TRUE(users.has_value());
  ASSERT_EQ(users->size(), 1200u);
  for (const SnapshotUser& user : *users) {
    for (const auto& [name, values] : user.attributes) {
      EXPECT_EQ(name, "department");
      EXPECT_FALSE(values.empty());
    }
  }
  EXPECT_EQ(std::ranges::count_if(*users, [](const SnapshotUser& u) { return u.attributes.empty(); }), 27);
}

// A few users, addressed as a test needs them: an IT user with department "IT", and Müller.
class DemoModifyTest : public DemoDirectoryTest {
 protected:
  // Picks the first user in key order whose department is exactly "IT" (not "IT ") and the first
  // whose display name ends in " Müller". An ASSERT inside SetUp stops the test if either is
  // missing.
  void SetUp() override {
    for (const SnapshotUser& user : read_all(*directory)) {
      const auto department = user.attributes.find("department");
      if (it_dn.empty() && department != user.attributes.end() && department->second.front() == "IT") it_dn = user.dn;
      if (mueller_dn.empty() && user.display_name.ends_with(" Müller")) mueller_dn = user.dn;
    }
    ASSERT_FALSE(it_dn.empty());
    ASSERT_FALSE(mueller_dn.empty());
  }

  // Returns an empty list both when the read fails, which is recorded as a test failure, and when
  // the attribute is absent.
  std::vector<std::string> values(const std::string& dn, const std::string& attribute) {
    auto read = directory->read_values(dn, attribute);
    EXPECT_TRUE(read.has_value());
    return read ? *read : std::vector<std::string>{};
  }

  std::string it_dn;
  std::string mueller_dn;
};

// Upper-cases only the bytes a to z one at a time, so multi-byte UTF-8 letters such as ü pass
// through unchanged.
std::string with_ascii_upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// DN lookup folds ASCII case only. The all-caps IT DN still finds its user, but changing ü to Ü
// makes the DN unknown. read_values then answers with a not_found error, and modify answers with a
// failed outcome.
TEST_F(DemoModifyTest, ReadValuesFindsTheDnIgnoringAsciiCaseOnly) {
  EXPECT_EQ(values(with_ascii_upper(it_dn), "department"), std::vector<std::string>{"IT"});
  EXPECT_FALSE(values(mueller_dn, "title").empty());

  // "MÜLLER": the Ü is not an ASCII letter, so it must match in case.
  std::string wrong_case = with_ascii_upper(mueller_dn);
  // find("ü") matches the two-byte UTF-8 sequence, which with_ascii_upper left untouched.
  wrong_case.replace(wrong_case.find("ü"), std::string("ü").size(), "Ü");
  const auto missing = directory->read_values(wrong_case, "title");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), CoreError::not_found("object " + wrong_case));
  EXPECT_EQ(directory->modify(wrong_case, "title", std::nullopt, "x"), ModifyOutcome::failed("No such object: " + wrong_case));
}

// A missing attribute reads as an empty list, not an error. A missing object is a not-found error,
// formatted as "Not found: " followed by "object " and the DN.
TEST_F(DemoModifyTest, ReadValuesOfAMissingAttributeOrObject) {
  EXPECT_TRUE(values(it_dn, "departmentNumber").empty());
  EXPECT_TRUE(values(it_dn, "Department").empty());  // attribute names are exact
  const auto missing = directory->read_values("CN=Nobody,OU=Users,DC=muster,DC=test", "title");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(fmt_core_error(missing.error()), "Not found: object CN=Nobody,OU=Users,DC=muster,DC=test");
}

// The cases run in order against one IT user, and each starts from the state the previous case
// left. For example, once "it" is removed the attribute is empty, so adding "IT" applies. Values
// compare ignoring case. Attribute names are stored exactly, but the single-valued rule folds
// them, so "DEPARTMENT" is a separate attribute that is still single-valued. Conflicts and
// failures leave the values unchanged.
TEST_F(DemoModifyTest, OutcomesOfModifications) {
  using Opt = std::optional<std::string_view>;
  struct Case {
    const char* what;
    std::string attribute;
    Opt remove, add;
    ModifyOutcome outcome;
    std::vector<std::string> after;
  };
  const std::vector<Case> cases{
      {"remove matches ignoring case", "department", "it", std::nullopt, ModifyOutcome::applied(), {}},
      {"add to an empty attribute", "department", std::nullopt, "IT", ModifyOutcome::applied(), {"IT"}},
      {"remove and add in one call", "department", "IT", "it", ModifyOutcome::applied(), {"it"}},
      {"remove and add that differ only in case", "department", "it", "iT", ModifyOutcome::applied(), {"iT"}},
      {"add an existing value", "department", std::nullopt, "IT", ModifyOutcome::conflict("Value 'IT' already exists"),
       {"iT"}},
      {"remove a missing value", "department", "HR", "Sales", ModifyOutcome::conflict("Value 'HR' is not present"),
       {"iT"}},
      {"second value of a single-valued attribute", "department", std::nullopt, "Sales",
       ModifyOutcome::failed("Constraint violation: attribute is single-valued"), {"iT"}},
      {"the rule folds the attribute name", "DEPARTMENT", std::nullopt, "a", ModifyOutcome::applied(), {"a"}},
      {"DEPARTMENT is single-valued too", "DEPARTMENT", std::nullopt, "b",
       ModifyOutcome::failed("Constraint violation: attribute is single-valued"), {"a"}},
      {"neither remove nor add stores the list again", "department", std::nullopt, std::nullopt,
       ModifyOutcome::applied(), {"iT"}},
      {"multi-valued attribute takes several values", "departmentNumber", std::nullopt, "100",
       ModifyOutcome::applied(), {"100"}},
      {"a second value", "departmentNumber", std::nullopt, "200", ModifyOutcome::applied(), {"100", "200"}},
      {"remove keeps the order of the rest", "departmentNumber", "100", "300", ModifyOutcome::applied(),
       {"200", "300"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(directory->modify(it_dn, c.attribute, c.remove, c.add), c.outcome);
    EXPECT_EQ(values(it_dn, c.attribute), c.after);
  }
  // The department still holds "iT" from the fourth case, which confirms that the DEPARTMENT
  // writes went to a separate attribute.
  EXPECT_EQ(values(it_dn, "department"), std::vector<std::string>{"iT"});
}

// Value comparison folds non-ASCII letters as well: "ärger" conflicts with the stored "ÄRGER" and
// also removes it, whereas DN lookup folds ASCII only.
TEST_F(DemoModifyTest, ComparesByUnicodeLowerCase) {
  ASSERT_TRUE(directory->modify(mueller_dn, "description", std::nullopt, "ÄRGER").is_applied());
  EXPECT_EQ(directory->modify(mueller_dn, "description", std::nullopt, "ärger"),
            ModifyOutcome::conflict("Value 'ärger' already exists"));
  EXPECT_EQ(values(mueller_dn, "description"), std::vector<std::string>{"ÄRGER"});
  EXPECT_TRUE(directory->modify(mueller_dn, "description", "ärger", std::nullopt).is_applied());
  EXPECT_TRUE(values(mueller_dn, "description").empty());
}

// Removing the last value deletes the key itself, so read_users omits the attribute rather than
// returning an empty list for it.
TEST_F(DemoModifyTest, RemovingTheOnlyValueRemovesTheAttribute) {
  ASSERT_TRUE(directory->modify(it_dn, "title", values(it_dn, "title").front(), std::nullopt).is_applied());
  EXPECT_TRUE(values(it_dn, "title").empty());
  const std::vector<std::string> names{"title"};
  const auto users = directory->read_users(names);
  ASSERT_TRUE(users.has_value());
  const auto user = std::ranges::find(*users, it_dn, &SnapshotUser::dn);
  ASSERT_NE(user, users->end());
  EXPECT_FALSE(user->attributes.contains("title"));
}

TEST_F(DemoModifyTest, AttributeNamesAreExactInModify) {
  // "Title" is not the stored "title": the user has no "Title", so there is nothing to remove.
  const std::string title = values(it_dn, "title").front();
  // The answer is a conflict about the value, not an unknown-attribute error, and the stored
  // "title" keeps its value.
  EXPECT_EQ(directory->modify(it_dn, "Title", title, std::nullopt),
            ModifyOutcome::conflict(fmt::format("Value '{}' is not present", title)));
  EXPECT_EQ(values(it_dn, "title"), std::vector<std::string>{title});
}

// For the demo directory, close() changes nothing: reads return the same values and modifications
// still apply.
TEST_F(DemoModifyTest, ClosedDirectoryAnswersAsBefore) {
  const auto before = values(it_dn, "department");
  directory->close();
  EXPECT_EQ(values(it_dn, "department"), before);
  EXPECT_TRUE(directory->modify(it_dn, "department", "IT", "EDV").is_applied());
}

// Several threads modify their own users while others read everything: no change may be lost
// and every read sees each user either before or after a change, never in between.
TEST_F(DemoDirectoryTest, ConcurrentModificationsAndReads) {
  // Writer w modifies users w*50 to w*50+49, so the first 200 users in key order each belong to
  // exactly one writer. No two threads touch the same user, and every remove must find the
  // original title.
  const auto users = read_all(*directory);
  constexpr std::size_t kWriters = 4;
  constexpr std::size_t kPerWriter = 50;
  std::vector<std::thread> threads;
  for (std::size_t w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (std::size_t i = 0; i < kPerWriter; ++i) {
        const SnapshotUser& user = users[w * kPerWriter + i];
        const std::string& title = user.attributes.at("title").front();
        EXPECT_TRUE(directory->modify(user.dn, "title", title, "Changed").is_applied());
      }
    });
  }
  // The reader requires every user to hold exactly one title on every round. A read that landed
  // between a removal and its add would show zero or two titles.
  threads.emplace_back([&] {
    const std::vector<std::string> names{"title"};
    for (int round = 0; round < 5; ++round) {
      const auto read = directory->read_users(names);
      ASSERT_TRUE(read.has_value());
      for (const SnapshotUser& user : *read) EXPECT_EQ(user.attributes.at("title").size(), 1u);
    }
  });
  for (auto& thread : threads) thread.join();

  const auto after = read_all(*directory);
  for (std::size_t i = 0; i < after.size(); ++i) {
    // After the threads are joined, the first kWriters*kPerWriter = 200 users must hold "Changed"
    // and the rest their original titles. Comparing by index assumes that changing a title leaves
    // the key order unchanged.
    const std::string expected = i < kWriters * kPerWriter ? "Changed" : users[i].attributes.at("title").front();
    EXPECT_EQ(after[i].attributes.at("title").front(), expected) << after[i].dn;
  }
}

}  // namespace
}  // namespace vexa::core::ad
