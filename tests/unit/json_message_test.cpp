// The reader of request lines and window messages: the same values as nlohmann's parser for every
// text within the nesting bound, the texts it refuses, the bound itself, and repeated keys.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/model/json_message.hpp"

namespace vexa::core::model {
namespace {

using nlohmann::json;
using Problem = JsonMessage::Problem;

std::string nested(std::size_t levels, const std::string& inner = "") {
  return std::string(levels, '[') + inner + std::string(levels, ']');
}

TEST(JsonMessage, ReadsWhatNlohmannReadsAndRefusesWhatItRefuses) {
  const std::vector<std::string> texts{
      // values of every kind
      "null", "true", "false", "0", "-0", "7", "-7", "1.5", "-1.5e3", "1E+2", "2e-3", "0.0",
      "18446744073709551615", "18446744073709551616", "-9223372036854775808", "-9223372036854775809",
      "1e-400", "123456789012345678901234567890", R"("")", R"("text")", R"("a\"b\\c\/d\b\f\n\r\t")",
      R"("\u0041\u00e9\u20ac\ud83d\ude00")", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"", R"("\u0000")",
      "[]", "{}", "[1,[2,[3]],{}]", R"({"a":1,"b":[true,null],"c":{"d":"e"}})", " \t\r\n{ \"a\" : [ 1 , 2 ] } \n",
      R"({"":0})",
      // texts that are not JSON
      "", " ", "nul", "nulll", "True", "01", "1.", ".5", "-", "+1", "1e", "1e+", "0x10", "1e400", "-1e400",
      R"("unterminated)", R"("bad \x escape")", R"("\u12")", R"("\u12G4")", R"("\ud800")", R"("\udc00")",
      R"("\ud800\u0041")", "\"\x01\"", "\"tab\tinside\"", std::string("\"a\0b\"", 5), std::string("\0", 1),
      "\"\xff\"", "\"\xc0\xaf\"", "\"\xed\xa0\x80\"", "\"\xf4\x90\x80\x80\"", "\"\xe2\x82\"", "[1,]", "[,1]",
      "{,}", R"({"a"})", R"({"a":})", R"({"a":1,})", R"({1:2})", "[1 2]", "{} {}", "[]]", "[[]", "{]",
      "// comment\n1", "/* c */ 1", "1 x", "'a'",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(json(text).dump(-1, ' ', false, json::error_handler_t::replace));
    const JsonMessage read = read_json_message(text);
    const bool accepted = json::accept(text);
    EXPECT_EQ(read.problem == Problem::None, accepted);
    EXPECT_EQ(read.problem == Problem::NotJson, !accepted);
    if (accepted) {
      const json expected = json::parse(text);
      EXPECT_EQ(read.value, expected);
      EXPECT_EQ(read.value.type(), expected.type());
    } else {
      EXPECT_TRUE(read.value.is_discarded());
    }
  }
}

TEST(JsonMessage, BuildsNothingBeyondTheNestingBound) {
  struct Case {
    std::string name;
    std::string text;
    Problem problem;
    json value;
  };
  const Case cases[] = {
      {"at the bound", nested(64), Problem::None, json::parse(nested(64))},
      {"one beyond", nested(65), Problem::TooDeep, json::parse(nested(64, "null"))},
      {"forty thousand", nested(40'000), Problem::TooDeep, json::parse(nested(64, "null"))},
      {"beyond, in a member",
       R"({"id":7,"args":{"x":)" + nested(63) + R"(,"y":"z"}})",
       Problem::TooDeep,
       json::parse(R"({"id":7,"args":{"x":)" + nested(62, "null") + R"(,"y":"z"}})")},
      {"beyond, and not JSON after it", nested(65) + "]", Problem::NotJson, json()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const JsonMessage read = read_json_message(c.text);
    EXPECT_EQ(read.problem, c.problem);
    if (c.problem != Problem::NotJson) {
      EXPECT_EQ(read.value, c.value);
    }
  }
  // An object at every level: the 65th is refused as the 65th array is.
  std::string objects;
  for (int i = 0; i < 65; ++i) objects += R"({"k":)";
  objects += "1" + std::string(65, '}');
  EXPECT_EQ(read_json_message(objects).problem, Problem::TooDeep);
  EXPECT_EQ(read_json_message(objects, 65).problem, Problem::None);
}

TEST(JsonMessage, ReportsKeysGivenTwiceAndKeepsTheLast) {
  struct Case {
    std::string text;
    std::vector<std::string> repeated;
    json value;
  };
  const Case cases[] = {
      {R"({"a":1,"b":2})", {}, json{{"a", 1}, {"b", 2}}},
      {R"({"a":1,"a":2})", {"/a"}, json{{"a", 2}}},
      {R"({"a":"first","b":0,"a":"second","a":"third"})", {"/a", "/a"}, json{{"a", "third"}, {"b", 0}}},
      {R"({"args":{"request":{"server":"a","port":1,"server":"b"}}})",
       {"/args/request/server"},
       json::parse(R"({"args":{"request":{"server":"b","port":1}}})")},
      {R"([{"x":1},{"y":{"a/b":1,"a/b":2,"t~":3,"t~":4}}])",
       {"/1/y/a~1b", "/1/y/t~0"},
       json::parse(R"([{"x":1},{"y":{"a/b":2,"t~":4}}])")},
      // The repetitions inside a value given again went with it.
      {R"({"args":{"request":{"server":"a","server":"b"}},"args":{"request":{"server":"c"}}})",
       {"/args"},
       json::parse(R"({"args":{"request":{"server":"c"}}})")},
      {R"({"r":{"x":{"a":1,"a":2},"y":{"b":1,"b":2},"x":0}})",
       {"/r/y/b", "/r/x"},
       json::parse(R"({"r":{"y":{"b":2},"x":0}})")},
      // The same key in two objects is no repetition.
      {R"({"a":{"k":1},"b":{"k":2}})", {}, json::parse(R"({"a":{"k":1},"b":{"k":2}})")},
      {R"({"k":{"k":{"k":1}}})", {}, json::parse(R"({"k":{"k":{"k":1}}})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const JsonMessage read = read_json_message(c.text);
    ASSERT_EQ(read.problem, Problem::None);
    EXPECT_EQ(read.repeated_keys, c.repeated);
    EXPECT_EQ(read.value, c.value);
  }
}

// A small message that repeats keys again and again deep under long keys: the reading records the
// first repetitions, no more than kMaxRepeatedKeys and no more bytes than the message has, and
// marks the message as one to refuse. Up to the bound, every repetition is recorded.
TEST(JsonMessage, RecordsABoundedNumberOfRepeatedKeys) {
  const std::string key(1000, 'k');
  std::string text;
  for (std::size_t i = 0; i < 60; ++i) text += "{\"" + key + "\":";
  text += "{";
  for (int i = 0; i < 60000; ++i) text += R"("a":0,)";
  text += R"("a":0})" + std::string(60, '}');
  const JsonMessage read = read_json_message(text);
  ASSERT_EQ(read.problem, Problem::TooManyRepeats);
  ASSERT_FALSE(read.repeated_keys.empty());
  EXPECT_LE(read.repeated_keys.size(), kMaxRepeatedKeys);
  EXPECT_TRUE(read.repeated_keys.front().ends_with("/a"));
  std::size_t kept = 0;
  for (const std::string& pointer : read.repeated_keys) kept += pointer.size();
  EXPECT_LE(kept, text.size());

  // A flat object that gives one key `times` times, and `last` after it: its repetitions, and whether
  // the message is refused.
  const auto flat = [](std::size_t times, const std::string& last = "") {
    std::string object = "{";
    for (std::size_t i = 0; i < times; ++i) object += R"("a":0,)";
    return object + last + R"("z":0})";
  };
  struct Case {
    std::string name, text;
    Problem problem;
    std::size_t recorded;
  };
  const Case cases[] = {
      {"at the bound", flat(kMaxRepeatedKeys + 1), Problem::None, kMaxRepeatedKeys},
      {"at the bound with one repetition of another key", flat(kMaxRepeatedKeys, R"("z":1,)"), Problem::None,
       kMaxRepeatedKeys},
      {"one beyond it", flat(kMaxRepeatedKeys + 2), Problem::TooManyRepeats, kMaxRepeatedKeys},
      {"one beyond it by another key", flat(kMaxRepeatedKeys + 1, R"("z":1,)"), Problem::TooManyRepeats,
       kMaxRepeatedKeys},
      {"twice the bound", flat(2 * kMaxRepeatedKeys + 1), Problem::TooManyRepeats, kMaxRepeatedKeys},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const JsonMessage message = read_json_message(c.text);
    EXPECT_EQ(message.problem, c.problem);
    EXPECT_EQ(message.repeated_keys.size(), c.recorded);
    EXPECT_EQ(message.value["z"], 0);
  }
  EXPECT_EQ(refusal_text(Problem::TooManyRepeats, "line"),
            "the line repeats keys more often than 64 times (or under paths longer than the line)");
}

}  // namespace
}  // namespace vexa::core::model
