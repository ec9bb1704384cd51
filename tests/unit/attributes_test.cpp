// The supported-attribute table, the lookup by name and the rules of group validation.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/workflow/attributes.hpp"

namespace vexa::core::workflow {
namespace {

using model::GroupDraft;
using model::NormGroup;

// The table's order is fixed, and only departmentNumber is multi-valued. Rows are also checked by
// index: row 4 is physicalDeliveryOfficeName, shown as "Office", and row 7 is st, shown as "State
// / Province".
TEST(SupportedAttributes, TableOrderAndOnlyDepartmentNumberMultiValued) {
  const auto rows = supported_attributes();
  std::vector<std::string> names;
  for (const auto& row : rows) {
    names.push_back(row.ldap_name);
    EXPECT_EQ(row.multi_valued, row.ldap_name == "departmentNumber") << row.ldap_name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"department", "title", "company", "division",
                                             "physicalDeliveryOfficeName", "streetAddress", "l", "st", "postalCode",
                                             "description", "employeeType", "departmentNumber"}));
  EXPECT_EQ(rows[4].display_name, "Office");
  EXPECT_EQ(rows[7].display_name, "State / Province");
  // A row's JSON keys come in the order ldapName, displayName, valueType, multiValued.
  EXPECT_EQ(to_json(rows[11]).dump(),
            R"({"ldapName":"departmentNumber","displayName":"Department Number","valueType":"string","multiValued":true})");
}

// Lookup folds the case of ASCII letters only. Otherwise names must match exactly, so trailing
// blanks, extra or missing letters, non-ASCII letters, the empty name and an embedded NUL all find
// nothing.
TEST(FindAttribute, FoldsAsciiLettersOnly) {
  struct Case {
    std::string name;
    std::optional<std::string> found;
  };
  // The NUL case is built with an explicit length of 2, because a plain literal would stop at the
  // NUL and find "l".
  const std::vector<Case> cases{
      {"department", "department"},
      {"DEPARTMENT", "department"},
      {"Department", "department"},
      {"department ", std::nullopt},
      {"departments", std::nullopt},
      {"departmen", std::nullopt},
      {"DEPARTMENTNUMBER", "departmentNumber"},
      {"physicaldeliveryofficename", "physicalDeliveryOfficeName"},
      {"L", "l"},
      {"ST", "st"},
      {"", std::nullopt},
      {"d\xC3\xA9partment", std::nullopt},  // é is not folded to e
      {"\xC5\xBFt", std::nullopt},          // nor the long s to s
      {std::string("l\0", 2), std::nullopt},
  };
  for (const Case& c : cases) {
    const auto row = find_attribute(c.name);
    // Maps a found row to its spelling and a miss to nullopt, so both outcomes share one
    // comparison.
    EXPECT_EQ(row ? std::optional(row->ldap_name) : std::nullopt, c.found) << '"' << c.name << '"';
  }
}

// The plan's groups, in storage order. The last one's attribute is not the table's spelling, so
// it takes part in no overlap check.
const std::vector<NormGroup> kPlanGroups{
    {"g-sales", "p", "department", {"Vertieb", "Verkauf"}, "Vertrieb", "t", "t"},
    {"g-marketing", "p", "department", {"Marketng"}, "Marketing", "t", "t"},
    {"g-city", "p", "l", {"Muenchen", "Munich"}, "München", "t", "t"},
    {"g-odd", "p", "DEPARTMENT", {"IT "}, "IT", "t", "t"},
};

// The first failing rule decides the text. The cases show that the attribute is checked before the
// target, and the target before the source list. Overlap with other groups is checked last: it
// compares source values exactly, only against groups stored under the table's spelling of the
// same attribute, in storage order, and it skips the group being edited. The message names the
// other group's target.
TEST(ValidateGroup, ChecksInOrderWithTheirTexts) {
  struct Case {
    const char* what;
    GroupDraft draft;
    std::optional<std::string> edited;
    std::string error;  // empty: passes
  };
  // Whitespace is judged by Unicode. Ideographic spaces alone count as empty, and a leading line
  // separator or a trailing U+0085 or no-break space is rejected, yet a no-break space inside
  // passes. C0, DEL and C1 controls inside are rejected. A bad byte in the attribute name is shown
  // as U+FFFD.
  const std::vector<Case> cases{
      {"unknown attribute before an empty target", {"departmnt", {"a"}, ""}, {},
       "'departmnt' is not a supported attribute"},
      {"ill-formed attribute shown with U+FFFD", {"x\xFF", {"a"}, "b"}, {}, "'x\xEF\xBF\xBD' is not a supported attribute"},
      {"empty target", {"title", {"a"}, ""}, {}, "The target value must not be empty"},
      {"target of three spaces", {"title", {"a"}, "   "}, {}, "The target value must not be empty"},
      {"target of ideographic spaces", {"title", {"a"}, "\xE3\x80\x80\xE3\x80\x80"}, {},
       "The target value must not be empty"},
      {"empty target before the empty source list", {"title", {}, ""}, {}, "The target value must not be empty"},
      {"leading space", {"title", {"a"}, " IT"}, {}, "The target value must not start or end with whitespace"},
      {"trailing no-break space", {"title", {"a"}, "IT\xC2\xA0"}, {},
       "The target value must not start or end with whitespace"},
      {"trailing U+0085", {"title", {"a"}, "IT\xC2\x85"}, {}, "The target value must not start or end with whitespace"},
      {"leading line separator", {"title", {"a"}, "\xE2\x80\xA8IT"}, {},
       "The target value must not start or end with whitespace"},
      {"trailing line feed", {"title", {"a"}, "IT\n"}, {}, "The target value must not start or end with whitespace"},
      {"tab inside", {"title", {"a"}, "I\tT"}, {}, "The target value must not contain control characters"},
      {"U+0085 inside", {"title", {"a"}, "I\xC2\x85T"}, {}, "The target value must not contain control characters"},
      {"DEL inside", {"title", {"a"}, "I\x7FT"}, {}, "The target value must not contain control characters"},
      {"U+009F inside", {"title", {"a"}, "I\xC2\x9FT"}, {}, "The target value must not contain control characters"},
      {"NUL inside", {"title", {"a"}, std::string("I\0T", 3)}, {},
       "The target value must not contain control characters"},
      {"ill-formed target", {"title", {"a"}, "I\xFFT"}, {}, "The target value must be valid UTF-8"},
      {"no-break space inside passes", {"title", {"a"}, "I\xC2\xA0T"}, {}, ""},
      {"no values", {"title", {}, "x"}, {}, "A group needs at least one value"},
      {"an empty value", {"title", {"", "x"}, "x"}, {}, "Empty values cannot be grouped"},
      {"a value of one space passes", {"title", {" "}, "x"}, {}, ""},
      {"ill-formed source value", {"title", {"a", "\xC3"}, "x"}, {}, "Source values must be valid UTF-8"},
      {"value of another group", {"department", {"x", "Verkauf"}, "Sales"}, {},
       "'Verkauf' already belongs to the group 'Vertrieb'"},
      {"draft attribute in capitals still overlaps", {"DEPARTMENT", {"Marketng"}, "M"}, {},
       "'Marketng' already belongs to the group 'Marketing'"},
      {"groups are taken in their order", {"department", {"Marketng", "Vertieb"}, "x"}, {},
       "'Vertieb' already belongs to the group 'Vertrieb'"},
      {"updating a group with its own values", {"department", {"Vertieb", "Verkauf"}, "Vertrieb"}, "g-sales", ""},
      {"updating another group with them", {"department", {"Verkauf"}, "V"}, "g-marketing",
       "'Verkauf' already belongs to the group 'Vertrieb'"},
      {"a value of a group of another attribute", {"title", {"Verkauf", "Munich"}, "x"}, {}, ""},
      {"another group's target value", {"department", {"Vertrieb"}, "Sales"}, {}, ""},
      {"another group's value in another case", {"department", {"verkauf"}, "Sales"}, {}, ""},
      {"a group whose attribute is not the table's spelling", {"department", {"IT "}, "IT"}, {}, ""},
      {"target that is one of the sources", {"department", {"Sales", "Vertrieb Innendienst"}, "Sales"}, {}, ""},
  };
  for (const Case& c : cases) {
    // Attaches the case's description to every failure inside this loop body.
    SCOPED_TRACE(c.what);
    const auto result = validate_group(c.draft, kPlanGroups, c.edited);
    if (c.error.empty()) {
      EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().text());
    } else {
      // ASSERT_FALSE ends the test on an unexpected pass, so error() is never read from a
      // successful result.
      ASSERT_FALSE(result.has_value());
      // Errors compare as whole CoreError values, so the kind must be validation and the text must
      // also match.
      EXPECT_EQ(result.error(), CoreError::validation(c.error));
    }
  }
}

// On success the draft comes back normalised. The attribute takes the table's spelling, and
// repeated source values are dropped, keeping first occurrences in order. Values that differ only
// in case stay, and leading or trailing blanks are not trimmed.
TEST(ValidateGroup, ReturnsTheNormalisedDraft) {
  struct Case {
    GroupDraft draft;
    GroupDraft normalised;
  };
  const std::vector<Case> cases{
      {{"TITLE", {"a", "b"}, "c"}, {"title", {"a", "b"}, "c"}},
      {{"title", {"a", "b", "a"}, "c"}, {"title", {"a", "b"}, "c"}},
      {{"title", {"b", "a", "A", "b", "a"}, "x"}, {"title", {"b", "a", "A"}, "x"}},
      {{"title", {" a", "a "}, "I\xC2\xA0T"}, {"title", {" a", "a "}, "I\xC2\xA0T"}},
  };
  for (const Case& c : cases) {
    // With no plan groups and no edited id, no overlap check can fail.
    const auto result = validate_group(c.draft, {}, std::nullopt);
    ASSERT_TRUE(result.has_value()) << c.draft.attribute;
    EXPECT_EQ(*result, c.normalised);
  }
}

}  // namespace
}  // namespace vexa::core::workflow
