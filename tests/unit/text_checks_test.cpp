#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/model/text.hpp"

namespace vexa::core::model {
namespace {

TEST(TextChecks, WhiteSpaceAndUtf8) {
  struct Case {
    std::string text;
    bool whitespace;
    bool utf8;
  };
  const std::vector<Case> cases{
      {"", false, true},
      {"dc1.corp", false, true},
      {"dc 1", true, true},
      {"dc\t1", true, true},
      {"dc\u00a01", true, true},   // no-break space
      {"dc\u20281", true, true},   // line separator
      {"dc\u200b1", false, true},  // zero width space: not White_Space
      {"Jörg", false, true},
      {"\xff", false, false},
      {"a\xc3", false, false},        // cut in the middle of a character
      {"\xed\xa0\x80", false, false},  // an encoded surrogate
      {"\xc0\xaf", false, false},      // an overlong form
      {std::string("a\0b", 3), false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(contains_unicode_whitespace(c.text), c.whitespace) << c.text;
    EXPECT_EQ(is_valid_utf8(c.text), c.utf8) << c.text;
  }
}

}  // namespace
}  // namespace vexa::core::model
