/*
 * Checks how each CoreError variant maps through to_command_error to a camelCase code and a
 * message, and how a command error is written as JSON. It also checks that a JSON parse failure
 * becomes a storage error, and pins the shape of generated ids and time texts.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "app/command_error.hpp"
#include "core/model/ids.hpp"

namespace vexa {
namespace {

using core::CoreError;

TEST(CoreErrorTest, EveryVariantHasItsCodeAndMessage) {
  struct Case {
    CoreError error;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {CoreError::not_connected(), "notConnected", "Not connected to a directory"},
      {CoreError::not_connected("the connection to dc1 was lost (a request timed out). Sign in again."), "notConnected",
       "Not connected to a directory: the connection to dc1 was lost (a request timed out). Sign in again."},
      {CoreError::validation("x"), "validation", "Validation failed: x"},
      {CoreError::not_found("plan"), "notFound", "Not found: plan"},
      {CoreError::stale_preview(), "stalePreview",
       "The plan changed since the preview was generated. Review the preview again before applying."},
      {CoreError::directory("down"), "directory", "Directory error: down"},
      {CoreError::authentication("bad"), "authentication", "Authentication failed: bad"},
      {CoreError::storage("disk I/O error"), "storage", "Storage error: disk I/O error"},
      {CoreError::unsupported("x"), "unsupported", "x"},
  };
  for (const Case& c : cases) {
    const app::CommandError error = app::to_command_error(c.error);
    EXPECT_EQ(error.code, c.code);
    EXPECT_EQ(error.message, c.message);
  }
}

TEST(CoreErrorTest, CommandErrorJsonHasExactlyCodeThenMessage) {
  // The JSON keeps code before message, and quotes inside the message are escaped with a
  // backslash.
  EXPECT_EQ(app::command_error_to_json(app::busy_error()),
            R"({"code":"busy","message":"Another directory operation is still running"})");
  EXPECT_EQ(app::command_error_to_json(app::to_command_error(CoreError::validation("a \"b\""))),
            R"({"code":"validation","message":"Validation failed: a \"b\""})");
}

TEST(CoreErrorTest, JsonReaderFailuresBecomeStorage) {
  try {
    // Parsing "{" throws. storage_error_from_json then keeps e.what() unchanged as the error's
    // text.
    [[maybe_unused]] const auto parsed = nlohmann::json::parse("{");
    FAIL() << "parse accepted a broken text";
  } catch (const nlohmann::json::exception& e) {
    const CoreError error = core::storage_error_from_json(e);
    EXPECT_EQ(error.kind(), CoreError::Kind::Storage);
    EXPECT_EQ(error.text(), e.what());
  }
}

TEST(IdsTest, NewIdsAreDistinctVersion4Uuids) {
  std::set<std::string> seen;
  // Makes 200 ids. Each must be 36 characters, with dashes at 8, 13, 18 and 23 and lowercase hex
  // elsewhere. Position 14 must be '4', position 19 one of 8, 9, a or b, and the set insertion
  // fails on any repeat.
  for (int i = 0; i < 200; ++i) {
    const std::string id = core::new_id();
    ASSERT_EQ(id.size(), 36u) << id;
    for (std::size_t p = 0; p < id.size(); ++p) {
      if (p == 8 || p == 13 || p == 18 || p == 23) {
        EXPECT_EQ(id[p], '-') << id;
      } else {
        EXPECT_TRUE((id[p] >= '0' && id[p] <= '9') || (id[p] >= 'a' && id[p] <= 'f')) << id;
      }
    }
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    EXPECT_TRUE(seen.insert(id).second) << "repeated id " << id;
  }
}

TEST(IdsTest, TimeTextsHaveTheFixedForm) {
  using namespace std::chrono;
  struct Case {
    system_clock::time_point when;
    const char* text;
  };
  const auto base = sys_days{year{2026} / 3 / 9} + hours{7} + minutes{5} + seconds{4};
  const Case cases[] = {
      {base, "2026-03-09T07:05:04.000Z"},
      {base + microseconds{999999}, "2026-03-09T07:05:04.999Z"},  // truncated, never rounded
      {base + milliseconds{7}, "2026-03-09T07:05:04.007Z"},
      {sys_days{year{1999} / 12 / 31} + hours{23} + minutes{59} + seconds{59} + milliseconds{999},
       "1999-12-31T23:59:59.999Z"},
      {sys_days{year{1970} / 1 / 1}, "1970-01-01T00:00:00.000Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(core::format_rfc3339(c.when), c.text);

  const std::string now = core::now_rfc3339();
  // The current time is checked only for its shape: 24 characters, 'T' at 10, '.' at 19 and a
  // final Z.
  ASSERT_EQ(now.size(), 24u);
  EXPECT_EQ(now[10], 'T');
  EXPECT_EQ(now[19], '.');
  EXPECT_EQ(now.back(), 'Z');
}

}  // namespace
}  // namespace vexa
