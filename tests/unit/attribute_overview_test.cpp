// The statistics of one attribute: value counts, their order, and what each group reaches.

#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/workflow/attribute_overview.hpp"
#include "core/workflow/attributes.hpp"

namespace vexa::core::workflow {
namespace {

using model::NormGroup;
using model::SnapshotUser;
using Attributes = std::map<std::string, std::vector<std::string>>;

// Fields follow NormGroup's order: id, plan id "plan", attribute, source values, target value,
// then "t" as both timestamps.
NormGroup group(std::string id, std::string attribute, std::vector<std::string> sources, std::string target) {
  return NormGroup{std::move(id), "plan", std::move(attribute), std::move(sources), std::move(target), "t", "t"};
}

// Makes one snapshot user per attribute map, numbered by position, so the third user gets the DN
// "CN=u2,DC=x" and "u2" in the next two fields.
std::vector<SnapshotUser> users_of(const std::vector<Attributes>& attributes) {
  std::vector<SnapshotUser> users;
  for (const Attributes& held : attributes) {
    const std::string n = std::to_string(users.size());
    users.push_back(SnapshotUser{"CN=u" + n + ",DC=x", "u" + n, "u" + n, held});
  }
  return users;
}

// Repeats one user's attributes count times, to reach the tie and majority counts that the
// ordering cases need.
std::vector<Attributes> times(std::size_t count, const Attributes& held) { return std::vector<Attributes>(count, held); }

// Joins user lists, so a case can read as three users of one value plus five of another.
std::vector<Attributes> operator+(std::vector<Attributes> a, const std::vector<Attributes>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// "'value'=count@group" for each entry; a group's own values leave out the group, which the test
// checks separately.
std::string render(const std::vector<ValueCount>& values, bool with_group) {
  std::string out;
  for (const ValueCount& v : values) {
    out += fmt::format("{}'{}'={}", out.empty() ? "" : " ", v.value, v.user_count);
    if (with_group && v.group_id) out += "@" + *v.group_id;
  }
  return out;
}

// "total/withValue/unique/grouped/ungrouped; values: ...; groups: id users/changes [values], ..."
std::string render(const AttributeOverview& o) {
  std::string groups;
  for (const GroupOverview& g : o.groups) {
    groups += fmt::format("{}{} {}/{} [{}]", groups.empty() ? "" : ", ", g.group.id, g.user_count, g.change_count,
                          render(g.values, false));
  }
  // The figures are total users, users holding a non-empty value, distinct values, and how many of
  // those distinct values a group lists and how many it does not.
  return fmt::format("{}/{}/{}/{}/{}; values: {}; groups: {}", o.total_users, o.users_with_value, o.unique_values,
                     o.grouped_values, o.ungrouped_values, render(o.values, true), groups);
}

// A group's user count counts each user holding any of its sources once. Its change count counts
// only users holding a source other than the target. So when the target "Sales" is itself a
// source, three users give 3/2.
TEST(AttributeOverview, CountsOrdersAndGroupFigures) {
  struct Case {
    const char* what;
    const char* attribute;
    std::vector<Attributes> users;
    std::vector<NormGroup> groups;
    std::string expected;
  };
  // Values sort by user count descending, and ties go by unsigned byte order. So 'B' (0x42)
  // precedes 'a' (0x61), the UTF-8 'ä' (lead byte 0xC3) comes last, and a prefix sorts before its
  // extensions. A group lists every source value, even at zero, while the top-level list holds
  // only values some user has.
  const std::vector<Case> cases{
      {"no users: the groups are still listed", "department", {}, {group("g1", "department", {"y", "x"}, "X")},
       "0/0/0/0/0; values: ; groups: g1 0/0 ['x'=0 'y'=0]"},
      {"a value held twice counts once; an empty value counts the user only", "department",
       {{{"department", {"Sales", "Sales"}}}, {{"department", {""}}}, {{"title", {"Sales"}}}, {}}, {},
       "4/1/1/0/1; values: 'Sales'=1; groups: "},
      {"more users first, equal counts by unsigned bytes", "department",
       times(3, {{"department", {"a"}}}) + times(3, {{"department", {"B"}}}) + times(5, {{"department", {"c"}}}) +
           times(3, {{"department", {"\xC3\xA4"}}}),
       {}, "14/14/4/0/4; values: 'c'=5 'B'=3 'a'=3 '\xC3\xA4'=3; groups: "},
      {"a value that is a prefix of another comes first", "department",
       {{{"department", {"Sales "}}}, {{"department", {"Sales"}}}}, {}, "2/2/2/0/2; values: 'Sales'=1 'Sales '=1; groups: "},
      {"case and trailing blanks make other values; groups match exactly", "department",
       {{{"department", {"Sales"}}}, {{"department", {"sales"}}}, {{"department", {"Sales "}}}},
       {group("g1", "department", {"sales", "Sales "}, "Sales")},
       "3/3/3/2/1; values: 'Sales'=1 'Sales '=1@g1 'sales'=1@g1; groups: g1 2/2 ['Sales '=1 'sales'=1]"},
      {"a group whose target is one of its sources changes only the other values", "departmentNumber",
       {{{"departmentNumber", {"Sales"}}}, {{"departmentNumber", {"sales"}}}, {{"departmentNumber", {"Sales", "sales"}}}},
       {group("g1", "departmentNumber", {"Sales", "sales"}, "Sales")},
       "3/3/2/2/0; values: 'Sales'=2@g1 'sales'=2@g1; groups: g1 3/2 ['Sales'=2 'sales'=2]"},
      {"a multi-valued user counts once in each of its groups", "departmentNumber",
       {{{"departmentNumber", {"10", "20", "10"}}}, {{"departmentNumber", {"20"}}}},
       {group("g1", "departmentNumber", {"10"}, "1"), group("g2", "departmentNumber", {"20", "30", "21"}, "2")},
       "2/2/2/2/0; values: '20'=2@g2 '10'=1@g1; groups: g1 1/1 ['10'=1], g2 2/2 ['20'=2 '21'=0 '30'=0]"},
      {"groups of another attribute or another spelling take no part", "department", {{{"department", {"Sales"}}}},
       {group("g1", "title", {"Sales"}, "X"), group("g2", "DEPARTMENT", {"Sales"}, "X")},
       "1/1/1/0/1; values: 'Sales'=1; groups: "},
      {"only the exact attribute key is read", "department", {{{"Department", {"Sales"}}}}, {},
       "1/0/0/0/0; values: ; groups: "},
      {"a value listed by two groups carries the later group and counts in both", "department",
       {{{"department", {"x"}}}, {{"department", {"y"}}}},
       {group("g1", "department", {"x"}, "X"), group("g2", "department", {"x", "y"}, "Y")},
       "2/2/2/2/0; values: 'x'=1@g2 'y'=1@g2; groups: g1 1/1 ['x'=1], g2 2/2 ['x'=1 'y'=1]"},
  };
  for (const Case& c : cases) {
    const auto users = users_of(c.users);
    // The result is dereferenced unchecked, which every case allows because each names a supported
    // attribute.
    const auto overview = compute_attribute_overview(users, *find_attribute(c.attribute), c.groups);
    EXPECT_EQ(render(overview), c.expected) << c.what;
    // The overview carries the table's spelling of the attribute, which for these inputs equals
    // the name asked for.
    EXPECT_EQ(overview.attribute.ldap_name, c.attribute) << c.what;
    // Values under a group must carry that group's own id. This holds even where the top-level
    // list gives a value listed by two groups to the later one, as 'x' shows with g2.
    for (const GroupOverview& g : overview.groups) {
      for (const ValueCount& v : g.values) EXPECT_EQ(v.group_id, g.group.id) << c.what;
    }
  }
}

// Fixes the JSON key order, shows an ungrouped value's groupId as null, and keeps the zero-count
// source 'Dvlpr' in the group's values.
TEST(AttributeOverview, JsonKeysInRecordOrderWithNullGroup) {
  const auto users = users_of({{{"title", {"Dev"}}}, {{"title", {"dev"}}}});
  const std::vector<NormGroup> groups{group("g1", "title", {"dev", "Dvlpr"}, "Dev")};
  const auto overview = compute_attribute_overview(users, *find_attribute("title"), groups);
  // The attribute record comes from the supported-attribute table, which names title "Job Title".
  EXPECT_EQ(to_json(overview).dump(),
            R"({"attribute":{"ldapName":"title","displayName":"Job Title","valueType":"string","multiValued":false},)"
            R"("totalUsers":2,"usersWithValue":2,"uniqueValues":2,"groupedValues":1,"ungroupedValues":1,)"
            R"("values":[{"value":"Dev","userCount":1,"groupId":null},{"value":"dev","userCount":1,"groupId":"g1"}],)"
            R"("groups":[{"group":{"id":"g1","planId":"plan","attribute":"title","sourceValues":["dev","Dvlpr"],)"
            R"("targetValue":"Dev","createdAt":"t","updatedAt":"t"},"userCount":1,"changeCount":1,)"
            R"("values":[{"value":"dev","userCount":1,"groupId":"g1"},{"value":"Dvlpr","userCount":0,"groupId":"g1"}]}]})");
}

}  // namespace
}  // namespace vexa::core::workflow
