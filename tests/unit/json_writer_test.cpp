// The JSON writer against nlohmann's dump(): the same bytes for every text, the same failure for
// every text that is not well-formed UTF-8, and the same compact layout of nested values.

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/model/json_text.hpp"
#include "core/model/json_writer.hpp"

namespace vexa::core::model {
namespace {

using nlohmann::ordered_json;

// The text written as a string value and as a key, by the writer and by dump_json.
struct Written {
  Result<std::string> as_value;
  Result<std::string> as_key;
};

// Writes the text with two separate writers, once as a lone string value and once as the only key
// of an object whose value is 1, so that key escaping is checked as well as value escaping; each
// finish is called on a moved writer and consumes it.
Written by_writer(const std::string& text) {
  JsonWriter value;
  value.string(text);
  JsonWriter key;
  key.begin_object().key(text).number(1).end_object();
  return {std::move(value).finish(), std::move(key).finish()};
}

// Builds the same two shapes as by_writer with ordered_json, a string value and a one-member
// object mapping the text to 1, and renders both through dump_json, so the two sides can be
// compared text for text.
Written by_dump(const std::string& text) {
  ordered_json object = ordered_json::object();
  object[text] = 1;
  return {dump_json(ordered_json(text)), dump_json(object)};
}

// Each byte becomes two lower-case hex digits and a space, e.g. "ok\xFF" gives "6f 6b ff ", so a
// failure message shows bytes that would not print; the cast to unsigned char keeps bytes of 0x80
// and above from being formatted as negative numbers.
std::string hex(const std::string& text) {
  std::string out;
  for (const char c : text) out += fmt::format("{:02x} ", static_cast<unsigned char>(c));
  return out;
}

// Result equality compares the error as well as the text, so the writer must fail exactly where
// dump_json fails, with the same error, and otherwise write the same bytes, both as a value and as
// a key.
void expect_as_dump(const std::string& text) {
  const Written mine = by_writer(text);
  const Written theirs = by_dump(text);
  EXPECT_EQ(mine.as_value, theirs.as_value) << hex(text);
  EXPECT_EQ(mine.as_key, theirs.as_key) << hex(text);
}

TEST(JsonWriter, TextsAsDumpWritesThem) {
  struct Case {
    const char* what;
    std::string text;
    std::string written;  // empty: not well-formed UTF-8, so writing fails
  };
  const std::vector<Case> cases{
      {"empty", "", R"("")"},
      {"plain ASCII", "CN=Doe, OU=Sales", R"("CN=Doe, OU=Sales")"},
      {"quotation mark and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"the solidus stays", "a/b", R"("a/b")"},
      {"named control characters", "\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"other control characters in lower-case hex", std::string("\x00\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
      {"DEL stays", "\x7f", "\"\x7f\""},
      {"two-byte sequence", "M\xC3\xBCnchen", "\"M\xC3\xBCnchen\""},
      {"three-byte sequence", "\xE2\x82\xAC", "\"\xE2\x82\xAC\""},
      {"four-byte sequence", "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"the last code points before the surrogates and of the planes", "\xED\x9F\xBF\xEF\xBF\xBF\xF4\x8F\xBF\xBF",
       "\"\xED\x9F\xBF\xEF\xBF\xBF\xF4\x8F\xBF\xBF\""},
      {"U+0085 and U+2028 stay", "\xC2\x85\xE2\x80\xA8", "\"\xC2\x85\xE2\x80\xA8\""},
      {"escapes between multi-byte sequences", "\xC3\xA4\"\n\xC3\xB6", "\"\xC3\xA4\\\"\\n\xC3\xB6\""},
      {"a lone continuation byte", "\x80", ""},
      {"an overlong slash", "\xC0\xAF", ""},
      {"an overlong two-byte lead", "\xC1\xBF", ""},
      {"an overlong three-byte form", "\xE0\x80\xAF", ""},
      {"an overlong four-byte form", "\xF0\x80\x80\xAF", ""},
      {"a surrogate", "\xED\xA0\x80", ""},
      {"above U+10FFFF", "\xF4\x90\x80\x80", ""},
      {"a lead byte that never starts a sequence", "\xF5\x80\x80\x80", ""},
      {"0xFF", "ok\xFF", ""},
      {"a sequence cut at the end", "\xE2\x82", ""},
      {"a lead byte at the end", "a\xC3", ""},
      {"a lead byte followed by ASCII", "\xC3(", ""},
      {"a bad byte after an escape", "\n\x80", ""},
  };
  // An empty expected text means the writer must fail with the storage error built from
  // kJsonNotUtf8Message; otherwise it must write exactly the listed bytes, and in both cases
  // dump_json must then agree, so the table and dump are two independent checks.
  for (const Case& c : cases) {
    const Written mine = by_writer(c.text);
    if (c.written.empty()) {
      EXPECT_EQ(mine.as_value, std::unexpected(CoreError::storage(std::string(kJsonNotUtf8Message)))) << c.what;
    } else {
      EXPECT_EQ(mine.as_value, c.written) << c.what;
    }
    expect_as_dump(c.text);
  }
}

// Every text of one byte, every two-byte text that starts with a lead byte, and the others at the
// limits of the byte ranges, agree with dump(): the same text or the same failure.
TEST(JsonWriter, EveryShortByteSequenceAsDumpJudgesIt) {
  constexpr std::array<unsigned, 11> kLimits{0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xFF};
  // Each first byte is tried alone (256 texts); first bytes from 0xC0 up are paired with all 256
  // second bytes (64 × 256 = 16384 pairs), the other 192 only with the 11 sample bytes in kLimits,
  // which keeps the run short.
  for (unsigned first = 0; first < 256; ++first) {
    expect_as_dump(std::string(1, static_cast<char>(first)));
    if (first >= 0xC0) {
      for (unsigned second = 0; second < 256; ++second) {
        expect_as_dump(std::string{static_cast<char>(first), static_cast<char>(second)});
      }
    } else {
      for (const unsigned second : kLimits) {
        expect_as_dump(std::string{static_cast<char>(first), static_cast<char>(second)});
      }
    }
    // Only first bytes from 0xE0 through 0xF5 go on to longer texts: 11 second bytes × 5 third
    // bytes give 55 three-byte texts per first byte, and from 0xF0 up each of those also gets 4
    // fourth bytes, 220 four-byte texts more.
    if (first < 0xE0 || first > 0xF5) continue;
    for (const unsigned second : kLimits) {
      const std::string two{static_cast<char>(first), static_cast<char>(second)};
      for (const unsigned third : {0x41U, 0x7FU, 0x80U, 0xBFU, 0xC0U}) {
        expect_as_dump(two + static_cast<char>(third));
        // Skips only the fourth-byte loop; the three-byte text for this third byte has already
        // been checked above.
        if (first < 0xF0) continue;
        for (const unsigned fourth : {0x41U, 0x80U, 0xBFU, 0xC0U}) {
          expect_as_dump(two + static_cast<char>(third) + static_cast<char>(fourth));
        }
      }
    }
  }
}

// The writer places every comma itself: none after an opening bracket or brace, one between
// siblings, including after an empty array or object and between two objects in one array, which
// the single expected text checks.
TEST(JsonWriter, NestedValuesWithCommasWhereDumpPutsThem) {
  JsonWriter out;
  out.begin_object();
  out.key("a").begin_array().end_array();
  out.key("b").begin_object().end_object();
  out.key("c").begin_array().number(std::uint32_t{1}).null().boolean(true).boolean(false).string("x").end_array();
  out.key("d").begin_array().begin_object().key("e").number(-5).end_object().begin_object().end_object().end_array();
  // The extremes of uint64_t and int64_t must come out digit for digit, as the expected text
  // shows, with no floating-point rounding on the way.
  out.key("u64").number(std::numeric_limits<std::uint64_t>::max());
  out.key("i64").number(std::numeric_limits<std::int64_t>::min());
  out.end_object();
  EXPECT_EQ(std::move(out).finish(),
            R"({"a":[],"b":{},"c":[1,null,true,false,"x"],"d":[{"e":-5},{}],"u64":18446744073709551615,)"
            R"("i64":-9223372036854775808})");
}

TEST(JsonWriter, AnyValueAsDumpWritesIt) {
  const std::vector<ordered_json> cases{
      ordered_json(nullptr),
      ordered_json::array(),
      ordered_json::object(),
      ordered_json::parse(R"({"z":1,"a":[1.5,0.1,-0.0,1e300,-2,18446744073709551615],"m":{"k":"v\n","e":{}},"t":true})"),
      ordered_json::parse(R"([[],[[]],{"a":{"b":[null,false]}},"\u0001\u00e4"])"),
  };
  // value() writes a whole ordered_json tree; each tree is checked alone and then twice inside an
  // array, so the commas around an embedded value, and the member order that ordered_json keeps,
  // are checked too.
  for (const ordered_json& value : cases) {
    JsonWriter out;
    out.value(value);
    EXPECT_EQ(std::move(out).finish(), dump_json(value)) << value.dump();

    JsonWriter embedded;
    embedded.begin_array().value(value).value(value).end_array();
    EXPECT_EQ(std::move(embedded).finish(), dump_json(ordered_json::array({value, value}))) << value.dump();
  }
  // A nested array holding a string that is not well-formed UTF-8: whatever the writer returns for
  // the whole object, text or failure, must equal what dump_json returns for it.
  ordered_json bad = ordered_json::object();
  bad["ok"] = "fine";
  bad["list"] = ordered_json::array({"x", "\xC3"});
  JsonWriter out;
  out.value(bad);
  EXPECT_EQ(std::move(out).finish(), dump_json(bad));
}

TEST(JsonWriter, ACapacityDoesNotChangeTheText) {
  for (const std::size_t capacity : {std::size_t{0}, std::size_t{1}, std::size_t{4096}}) {
    JsonWriter out(capacity);
    out.begin_array().string(std::string(100, 'x')).string("\x1f").end_array();
    EXPECT_EQ(std::move(out).finish(), "[\"" + std::string(100, 'x') + R"(","\u001f"])") << capacity;
  }
}

}  // namespace
}  // namespace vexa::core::model
