/*
 * Checks how Args reads one named argument from a command's JSON argument object. Each read yields
 * either the value or a rejection whose JSON string names the argument, the command and the
 * reason. Tables of inputs cover the required readers and the optional readers. Other checks show
 * that rejections do not echo the offending value, and that an Args built with its last flag set
 * rejects every key.
 */
#include <gtest/gtest.h>

#include "app/args.hpp"

namespace vexa::app {
namespace {

using nlohmann::json;

// Unwraps the rejection's JSON string into plain text, so cases compare the message itself rather
// than its quoted form.
std::string rejection(const Rejection& r) { return json::parse(r.json).get<std::string>(); }

TEST(ArgsTest, RequiredArgumentsAndTheirRejections) {
  // Each case reads one argument of a named kind from an argument object.
  enum Kind { Text, Integer, Texts };
  // One row per input: the argument object as JSON text, which reader to call, and the expected
  // outcome rendered as text.
  struct Case {
    const char* args;
    Kind kind;
    const char* expected;  // the value read, dumped as JSON, or the rejection text
  };
  // Integers must be JSON integers within i64. 5.0 is rejected as floating point,
  // -9223372036854775808 (the i64 minimum) is accepted, and 9223372036854775808 is out of range.
  // Strings and booleans are never coerced, and texts accepts an empty array but not a lone
  // string.
  const Case cases[] = {
      {R"({"name":"x","other":1})", Text, R"("x")"},
      {R"({})", Text, "invalid args `name` for command `create_plan`: command create_plan missing required key name"},
      {R"({"name":null})", Text, "invalid args `name` for command `create_plan`: invalid type: null, expected a string"},
      {R"({"name":5})", Text, "invalid args `name` for command `create_plan`: invalid type: integer, expected a string"},
      {R"({"name":{"a":1}})", Text, "invalid args `name` for command `create_plan`: invalid type: map, expected a string"},
      {R"({"name":5})", Integer, "5"},
      {R"({"name":-9223372036854775808})", Integer, "-9223372036854775808"},
      {R"({"name":"5"})", Integer, "invalid args `name` for command `create_plan`: invalid type: string, expected i64"},
      {R"({"name":5.5})", Integer,
       "invalid args `name` for command `create_plan`: invalid type: floating point, expected i64"},
      {R"({"name":5.0})", Integer,
       "invalid args `name` for command `create_plan`: invalid type: floating point, expected i64"},
      {R"({"name":9223372036854775808})", Integer,
       "invalid args `name` for command `create_plan`: invalid value: integer out of range, expected i64"},
      {R"({"name":true})", Integer, "invalid args `name` for command `create_plan`: invalid type: boolean, expected i64"},
      {R"({"name":["a","b"]})", Texts, R"(["a","b"])"},
      {R"({"name":[]})", Texts, "[]"},
      {R"({"name":["a",1]})", Texts, "invalid args `name` for command `create_plan`: invalid type: integer, expected a string"},
      {R"({"name":"a"})", Texts, "invalid args `name` for command `create_plan`: invalid type: string, expected a sequence"},
  };
  for (const Case& c : cases) {
    const json object = json::parse(c.args);
    // The false flag marks an object payload; BytesPayloadRejectsEveryKey passes true instead.
    const Args args("create_plan", object, false);
    // Renders a success as its JSON dump and a failure as its message, so both kinds of outcome
    // compare against one string column.
    auto shown = [](const auto& got) { return got ? json(*got).dump() : rejection(got.error()); };
    std::string got;
    switch (c.kind) {
      case Text: got = shown(args.text("name")); break;
      case Integer: got = shown(args.integer("name")); break;
      case Texts: got = shown(args.texts("name")); break;
    }
    EXPECT_EQ(got, c.expected) << c.args;
  }
}

// Optional readers give an empty optional for an absent key or a null, and a value or a rejection
// otherwise. limit is read as u32, so 4294967295 passes, while 4294967296 is out of range and -1
// is rejected as negative.
TEST(ArgsTest, OptionalArgumentsTreatAbsentAndNullAlike) {
  struct Case {
    const char* args;
    const char* count;   // optional count read from "limit"
    const char* run_id;  // optional integer read from "runId"
  };
  const char* negative = "invalid args `limit` for command `audit_log`: invalid value: negative integer, expected u32";
  const Case cases[] = {
      {R"({})", "none", "none"},
      {R"({"limit":null,"runId":null})", "none", "none"},
      {R"({"limit":0,"runId":-3})", "0", "-3"},
      {R"({"limit":4294967295})", "4294967295", "none"},
      {R"({"limit":4294967296})",
       "invalid args `limit` for command `audit_log`: invalid value: integer out of range, expected u32", "none"},
      {R"({"limit":-1})", negative, "none"},
      {R"({"limit":2.5,"runId":"7"})",
       "invalid args `limit` for command `audit_log`: invalid type: floating point, expected u32",
       "invalid args `runId` for command `audit_log`: invalid type: string, expected i64"},
  };
  for (const Case& c : cases) {
    const json object = json::parse(c.args);
    const Args args("audit_log", object, false);
    const auto limit = args.optional_count("limit");
    const auto run_id = args.optional_integer("runId");
    // There are three outcomes per reader: the rejection's text, the held value, or "none" when
    // the optional is empty.
    const std::string got_limit = !limit ? rejection(limit.error()) : *limit ? std::to_string(**limit) : "none";
    const std::string got_run = !run_id ? rejection(run_id.error()) : *run_id ? std::to_string(**run_id) : "none";
    EXPECT_EQ(got_limit, c.count) << c.args;
    EXPECT_EQ(got_run, c.run_id) << c.args;
  }
}

// The value is shaped like a secret, and neither the integer rejection nor the sequence rejection
// may contain any part of it.
TEST(ArgsTest, RejectionsNeverEchoTheValue) {
  const json object = json::parse(R"({"request":"s3cret-Passw0rd","n":"s3cret-Passw0rd"})");
  const Args args("connect_directory", object, false);
  const auto n = args.integer("n");
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().json.find("s3cret"), std::string::npos) << n.error().json;
  const auto texts = args.texts("request");
  ASSERT_FALSE(texts);
  EXPECT_EQ(texts.error().json.find("s3cret"), std::string::npos) << texts.error().json;
}

TEST(ArgsTest, BytesPayloadRejectsEveryKey) {
  const json object = json::object();
  // With true the payload counts as bytes. A required read then reports the bytes payload, and the
  // optional reader fails too instead of reporting the key absent.
  const Args args("list_plans", object, true);
  const auto id = args.text("projectId");
  ASSERT_FALSE(id);
  EXPECT_EQ(rejection(id.error()),
            "invalid args `projectId` for command `list_plans`: command list_plans expected a value for key projectId "
            "but the IPC call used a bytes payload");
  EXPECT_FALSE(args.optional_text("planId"));
}

}  // namespace
}  // namespace vexa::app
