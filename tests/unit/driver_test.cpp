/*
 * Runs the driver as its own process with a temporary home and checks its line protocol end to
 * end. Each request is one JSON line carrying an id, and each answer is one JSON line with that
 * id, "ok" and either "value" or "error". The tests cover unknown commands, malformed and hostile
 * lines, a sign-in request that repeats keys, a failing setup, the configuration commands with
 * undo and redo, and the test-only testModify line. Most tests follow a refused line with a
 * further request to show the process keeps serving, and they end by checking the exit status that
 * finish returns.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "support/driver_process.hpp"
#include "support/temp_dir.hpp"

namespace vexa {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The first call comes back with id 1, so call numbers its requests itself. Command names match by
// case, so List_projects is unknown. The database file under app.vexa.orrin is looked for only
// after finish has returned the exit status.
TEST(DriverTest, CreatesTheDatabaseAndAnswersUnknownCommands) {
  test::TempDir home;
  test::DriverProcess driver(home.path());
  const json answer = driver.call("no_such_command");
  EXPECT_EQ(answer, json::parse(R"({"id":1,"ok":false,"error":"Command no_such_command not found"})"));
  EXPECT_EQ(driver.call("List_projects")["error"], "Command List_projects not found");
  EXPECT_EQ(driver.finish(), 0);
  EXPECT_TRUE(fs::exists(home.path() / "app.vexa.orrin" / "vexa-orrin.db"));
}

// The id is echoed as soon as the line yields one and is null before that. A text id such as "a"
// is echoed as sent. The final call shows that none of these lines stopped the driver.
TEST(DriverTest, BadLinesGetAnErrorLineAndTheDriverGoesOn) {
  test::TempDir home;
  test::DriverProcess driver(home.path());
  struct Case {
    const char* line;
    const char* answer;
  };
  const Case cases[] = {
      {"not json", R"({"id":null,"ok":false,"error":"the line is not valid JSON"})"},
      {"[1,2]", R"({"id":null,"ok":false,"error":"the line is not a JSON object"})"},
      {R"({"cmd":"list_projects"})", R"({"id":null,"ok":false,"error":"the request has no \"id\""})"},
      {R"({"id":"a"})", R"({"id":"a","ok":false,"error":"the request has no \"cmd\" text"})"},
      {R"({"id":7,"cmd":"x","args":[1]})", R"({"id":7,"ok":false,"error":"\"args\" is not a JSON object"})"},
  };
  for (const Case& c : cases) {
    driver.send_line(c.line);
    const auto line = driver.read_line();
    ASSERT_TRUE(line) << c.line;
    EXPECT_EQ(json::parse(*line), json::parse(c.answer)) << c.line;
  }
  EXPECT_EQ(driver.call("still_here")["error"], "Command still_here not found");
  EXPECT_EQ(driver.finish(), 0);
}

// Wraps inner in `levels` arrays. For example, nested(2, "1") gives "[[1]]", and nested(3) gives
// "[[[]]]".
std::string nested(std::size_t levels, const std::string& inner = "") {
  return std::string(levels, '[') + inner + std::string(levels, ']');
}

// Lines an adversary would send: nesting at the bound and beyond it in every place (the line's
// own object is the first level), a deep nesting of 40,000 arrays, a 10 MB line, a line over the
// length bound, bytes that are not UTF-8, NUL, blank lines, ids that no 64-bit number holds. Each is
// answered, and the driver goes on serving.
TEST(DriverTest, HostileLinesAreAnsweredAndTheDriverGoesOn) {
  test::TempDir home;
  test::DriverProcess driver(home.path());
  // The same error comes back wherever the excess depth sits: the whole line, the id, the args or
  // a value inside them. The 40,000-deep cases get it too.
  const std::string deeper = R"("the line nests deeper than 64 levels")";
  // Empty lines and lines of only spaces, tabs and a carriage return get this error instead of the
  // invalid-JSON one.
  const std::string blank = R"("the line is blank")";
  // An id is echoed only when it is an integer held by int64 or uint64. 2^64-1 and -2^63 come back
  // unchanged. 2^64, -2^63-1, 1.5 and even 1e2 are refused with id null, as is a too-large number
  // nested inside an array id.
  const std::string inexact = R"("the request's \"id\" holds a number that is no integer within 64 bits")";
  // The id and error are spliced in as JSON text, so an error text must come already quoted, as
  // the constants above are. The doubled braces are literal braces of the format.
  const auto rejected = [](const std::string& id, const std::string& error) {
    return json::parse(fmt::format(R"({{"id":{},"ok":false,"error":{}}})", id, error));
  };
  // The source values sit three levels deep (line, args, draft), so nested(61) reaches exactly 64.
  // At the bound the line passes the depth check and fails only because sourceValues holds arrays,
  // not texts.
  const auto group_line = [](const std::string& source_values) {
    return R"({"id":4,"cmd":"create_group","args":{"planId":"nope","draft":{"attribute":"title","sourceValues":)" +
           source_values + R"(,"targetValue":"T"}}})";
  };
  // The server value also sits three levels deep. At the bound the request fails only because
  // server must be a text.
  const auto connect_line = [](const std::string& server) {
    return R"({"id":5,"cmd":"connect_directory","args":{"request":{"server":)" + server +
           R"(,"transport":"ldaps","authMethod":"explicitCredentials","domain":"","username":"u","password":"p"}}})";
  };
  const std::string not_a_text = "invalid type: sequence, expected a string";
  struct Case {
    std::string name;
    std::string line;
    json answer;
  };
  // The outer object counts as level one, so the bound of 64 falls at different depths. A bare
  // line may be 64 arrays, which parse and are then refused as no object. The id may hold 63
  // arrays around 1, and an args member 62. The line-length bound is 64 MiB, 67108864 bytes, so
  // the case one byte longer is refused. A 10 MB line within it is served. The NUL case gives its
  // length, 31, so the raw NUL byte stays in the text.
  const Case cases[] = {
      {"the line at the bound", nested(64), rejected("null", R"("the line is not a JSON object")")},
      {"the line beyond it", nested(65), rejected("null", deeper)},
      {"the line 40,000 deep", nested(40'000), rejected("null", deeper)},
      {"the id at the bound", R"({"id":)" + nested(63, "1") + R"(,"cmd":"list_projects","args":{}})",
       json{{"id", json::parse(nested(63, "1"))}, {"ok", true}, {"value", json::array()}}},
      {"the id beyond it", R"({"id":)" + nested(64) + R"(,"cmd":"list_projects"})", rejected("null", deeper)},
      {"the id 40,000 deep", R"({"id":)" + nested(40'000) + R"(,"cmd":"list_projects"})", rejected("null", deeper)},
      {"the arguments at the bound", R"({"id":3,"cmd":"list_projects","args":{"x":)" + nested(62) + "}}",
       json{{"id", 3}, {"ok", true}, {"value", json::array()}}},
      {"the arguments beyond it", R"({"id":3,"cmd":"list_projects","args":{"x":)" + nested(63) + "}}",
       rejected("3", deeper)},
      {"the arguments 40,000 deep", R"({"id":3,"cmd":"list_projects","args":{"x":)" + nested(40'000) + "}}",
       rejected("3", deeper)},
      {"source values at the bound", group_line(nested(61)),
       rejected("4", json(fmt::format("invalid args `draft` for command `create_group`: {}", not_a_text)).dump())},
      {"source values beyond it", group_line(nested(62)), rejected("4", deeper)},
      {"source values 40,000 deep", group_line(nested(40'000)), rejected("4", deeper)},
      {"a sign-in request at the bound", connect_line(nested(61)),
       rejected("5", json(fmt::format("invalid args `request` for command `connect_directory`: {}", not_a_text)).dump())},
      {"a sign-in request beyond it", connect_line(nested(62)), rejected("5", deeper)},
      {"a sign-in request 40,000 deep", connect_line(nested(40'000)), rejected("5", deeper)},
      {"a line of 10 MB", R"({"id":6,"cmd":"list_projects","args":{"pad":")" + std::string(10'000'000, 'x') + R"("}})",
       json{{"id", 6}, {"ok", true}, {"value", json::array()}}},
      {"10 MB that are not JSON", std::string(10'000'000, '['), rejected("null", R"("the line is not valid JSON")")},
      {"a line over 64 MiB", std::string((std::size_t{64} << 20) + 1, ' '),
       rejected("null", R"("the line is longer than 67108864 bytes")")},
      {"a text that is not UTF-8", "{\"id\":7,\"cmd\":\"list_projects\",\"args\":{\"x\":\"\xff\xfe\"}}",
       rejected("null", R"("the line is not valid JSON")")},
      {"an overlong form", "{\"id\":7,\"cmd\":\"list_projects\xc0\xaf\"}", rejected("null", R"("the line is not valid JSON")")},
      {"a NUL byte", std::string("{\"id\":8,\"cmd\":\"list_projects\0\"}", 31),
       rejected("null", R"("the line is not valid JSON")")},
      {"an escaped NUL", R"({"id":9,"cmd":"list_projects\u0000","args":{}})",
       rejected("9", R"("Command list_projects\u0000 not found")")},
      {"an empty line", "", rejected("null", blank)},
      {"a line of blanks and tabs", " \t \t\r", rejected("null", blank)},
      // Ids come back as they were sent, or not at all.
      {"the largest id", R"({"id":18446744073709551615,"cmd":"list_projects"})",
       json{{"id", 18446744073709551615u}, {"ok", true}, {"value", json::array()}}},
      {"the smallest id", R"({"id":-9223372036854775808,"cmd":"list_projects"})",
       json{{"id", std::numeric_limits<std::int64_t>::min()}, {"ok", true}, {"value", json::array()}}},
      {"an id of 2^64", R"({"id":18446744073709551616,"cmd":"list_projects"})", rejected("null", inexact)},
      {"an id below the signed range", R"({"id":-9223372036854775809,"cmd":"list_projects"})", rejected("null", inexact)},
      {"an id with a fraction", R"({"id":1.5,"cmd":"list_projects"})", rejected("null", inexact)},
      {"an id with an exponent", R"({"id":1e2,"cmd":"list_projects"})", rejected("null", inexact)},
      {"an id that holds 2^64", R"({"id":["a",[18446744073709551616]],"cmd":"list_projects"})", rejected("null", inexact)},
      {"an id of 2^64 on a line beyond the nesting bound", R"({"id":18446744073709551616,"x":)" + nested(64) + "}",
       rejected("null", deeper)},
  };
  // No hostile line may end or stall the driver. If an answer is missing, the driver's stderr is
  // printed with the failure.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    driver.send_line(c.line);
    const auto line = driver.read_line();
    ASSERT_TRUE(line) << driver.stderr_text();
    EXPECT_EQ(json::parse(*line), c.answer);
    // A list_projects call after every case shows that the driver still serves.
    const json after = driver.call("list_projects");
    ASSERT_EQ(after["ok"], true) << after;
  }
  // A text with NUL inside is a text like any other.
  const json created = driver.call(
      "create_project", {{"name", std::string("a\0b", 3)}, {"connection", {{"server", ""}, {"domain", ""}, {"username", ""}}}});
  // Empty server, domain and username texts are accepted by create_project.
  ASSERT_EQ(created["ok"], true) << created;
  // Unlike a raw NUL byte, which makes the line invalid JSON, a NUL inside a JSON text is kept
  // whole. The stored name comes back with all three characters.
  EXPECT_EQ(driver.call("list_projects")["value"][0]["name"], std::string("a\0b", 3));
  EXPECT_EQ(driver.finish(), 0) << driver.stderr_text();
}

// A sign-in request that gives a key twice is refused as it was sent: the line's parse keeps one
// value per key, so the driver hands the repeated keys on with the call.
TEST(DriverTest, ASignInRequestWithAKeyGivenTwiceIsRefused) {
  test::TempDir home;
  test::DriverProcess driver(home.path());
  // Holds every request field except server and password, which each case adds, so the repeated
  // key is the only thing that differs.
  const std::string rest = R"("transport":"ldaps","authMethod":"explicitCredentials","domain":"","username":"u")";
  const auto line = [](const std::string& request) {
    return R"({"id":1,"cmd":"connect_directory","args":{"request":)" + request + "}}";
  };
  // A runtime format pattern whose {} receives the name of the repeated key.
  const std::string duplicate = "invalid args `request` for command `connect_directory`: duplicate field `{}`";
  // An unknown key given `repetitions` times more than once (with a value that makes the line
  // longer than the keys' pointers, /args/request/x, together: the other bound of the reading).
  const auto unknown_repeated = [](int repetitions) {
    std::string members;
    // The loop runs repetitions + 1 times, so unknown_repeated(63) writes "x" 64 times.
    for (int i = 0; i <= repetitions; ++i) members += R"("x":"an ignored value",)";
    return members;
  };
  const std::string no_host =
      R"({"code":"validation","message":"Validation failed: Enter the domain controller host name, e.g. dc01.corp.example.com"})";
  struct Case {
    std::string line;
    json error;
  };
  // Server or password given twice is refused with its name. A repeated unknown "x", or "request"
  // given twice with the last one counting, passes the check and then fails validation on the
  // empty server. After 63 repetitions of "x" the repeated server is still found. 64 repetitions
  // with no repeated known key pass. 66 are refused as a whole with the bound text.
  const Case cases[] = {
      {line(R"({"server":"dc1.corp.example.test","server":"",)" + rest + R"(,"password":"p"})"),
       fmt::format(fmt::runtime(duplicate), "server")},
      {line(R"({"server":"",)" + rest + R"(,"password":"p","password":"q"})"), fmt::format(fmt::runtime(duplicate), "password")},
      // Keys the request does not know may come twice, as may the request itself (the last counts).
      {line(R"({"server":"","x":1,"x":2,)" + rest + R"(,"password":"p"})"), json::parse(no_host)},
      {R"({"id":1,"cmd":"connect_directory","args":{"request":{"server":"a"},"request":{"server":"",)" + rest +
           R"(,"password":"p"}}})",
       json::parse(no_host)},
      // Every repetition up to the bound is checked; a request beyond it is refused as a whole.
      {line("{" + unknown_repeated(63) + R"("server":"dc1.corp.example.test","server":"",)" + rest + R"(,"password":"p"})"),
       fmt::format(fmt::runtime(duplicate), "server")},
      {line("{" + unknown_repeated(64) + R"("server":"",)" + rest + R"(,"password":"p"})"), json::parse(no_host)},
      {line("{" + unknown_repeated(66) + R"("server":"dc1.corp.example.test","server":"",)" + rest + R"(,"password":"p"})"),
       "the line repeats keys more often than 64 times (or under paths longer than the line)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    driver.send_line(c.line);
    // Every case is sent with id 1, the id the answer is looked up by.
    const json answer = driver.answer_to(1);
    EXPECT_EQ(answer["ok"], false);
    EXPECT_EQ(answer["error"], c.error);
  }
  EXPECT_EQ(driver.finish(), 0) << driver.stderr_text();
}

// A directory made where the database file belongs makes storage setup fail. The driver then exits
// with 1 and writes the setup error with this prefix to stderr.
TEST(DriverTest, FailingSetupEndsTheStartWithItsText) {
  test::TempDir home;
  fs::create_directories(home.path() / "app.vexa.orrin" / "vexa-orrin.db");
  test::DriverProcess driver(home.path());
  EXPECT_EQ(driver.finish(), 1);
  const std::string err = driver.stderr_text();
  EXPECT_TRUE(err.starts_with("Failed to setup app: error encountered during setup hook: Storage error: ")) << err;
}

}  // namespace
}  // namespace vexa

namespace vexa {
namespace {

TEST(DriverTest, ConfigurationCommandsEndToEnd) {
  test::TempDir home;
  test::DriverProcess driver(home.path());
  // An empty server is accepted here, as it is in the other tests.
  const json project = driver.call("create_project", {{"name", "Corp"},
                                                      {"connection", {{"server", ""}, {"domain", "corp"}, {"username", "u"}}}});
  ASSERT_TRUE(project["ok"]) << project;
  const std::string project_id = project["value"]["id"];
  // list_projects returns exactly the one project, as create_project returned it.
  EXPECT_EQ(driver.call("list_projects")["value"], json::array({project["value"]}));
  const json plan = driver.call("create_plan", {{"projectId", project_id}, {"name", "Cleanup"}});
  const std::string plan_id = plan["value"]["id"];
  const json group = driver.call("create_group", {{"planId", plan_id},
                                                  {"draft", {{"attribute", "department"}, {"sourceValues", {"Vertieb", "Verkauf"}},
                                                             {"targetValue", "Vertrieb"}}}});
  ASSERT_TRUE(group["ok"]) << group;
  const json overlap = driver.call("create_group", {{"planId", plan_id},
                                                    {"draft", {{"attribute", "department"}, {"sourceValues", {"Verkauf"}},
                                                               {"targetValue", "Sales"}}}});
  // "Verkauf" already belongs to the group with target "Vertrieb", so the second draft is refused.
  // Its error is an object with a code and a message, not a plain protocol text.
  EXPECT_EQ(overlap["error"], (json{{"code", "validation"},
                                     {"message", "Validation failed: 'Verkauf' already belongs to the group 'Vertrieb'"}}));
  // One undo already leaves nothing to undo, so the refused group left no step in the history. The
  // group count drops from 1 to 0 and returns to 1 on redo.
  EXPECT_EQ(driver.call("undo_plan_edit", {{"planId", plan_id}})["value"], json::parse(R"({"canUndo":false,"canRedo":true})"));
  EXPECT_EQ(driver.call("list_plans", {{"projectId", project_id}})["value"][0]["groupCount"], 0);
  EXPECT_EQ(driver.call("redo_plan_edit", {{"planId", plan_id}})["value"], json::parse(R"({"canUndo":true,"canRedo":false})"));
  EXPECT_EQ(driver.call("list_plans", {{"projectId", project_id}})["value"][0]["groupCount"], 1);
  const json deleted = driver.call("delete_group", {{"groupId", group["value"]["id"]}});
  EXPECT_EQ(deleted["ok"], true);
  // A successful delete_group answers ok with a null value.
  EXPECT_EQ(deleted["value"], nullptr);
  EXPECT_EQ(driver.finish(), 0);
}

}  // namespace
}  // namespace vexa

namespace vexa {
namespace {

// The driver's test-only modify line: it changes the current connection's directory behind the
// program's back, and the program's next read sees the change.
TEST(DriverTest, TestModifyLineChangesTheConnectedDirectory) {
  test::TempDir home;
  test::DriverProcess driver(home.path());
  // Sends a raw line and parses its answer. A missing answer is reported, and null JSON is
  // returned so the test can go on.
  const auto line = [&](const std::string& text) {
    driver.send_line(text);
    const auto answer = driver.read_line();
    EXPECT_TRUE(answer) << text;
    return answer ? json::parse(*answer) : json();
  };

  // With nothing connected, testModify is refused with a plain error, and the id is echoed.
  EXPECT_EQ(line(R"({"id":1,"testModify":{"dn":"CN=x","attribute":"company","remove":null,"add":"A"}})"),
            json::parse(R"({"id":1,"ok":false,"error":"no directory is connected"})"));

  // After connect_demo and a read for this project, users_with_values gives a user whose company
  // is "Muster Gmbh". That user's dn is changed below.
  ASSERT_TRUE(driver.call("connect_demo")["ok"]);
  const json project = driver.call("create_project", {{"name", "Demo"},
                                                      {"connection", {{"server", ""}, {"domain", "MUSTER.TEST"}, {"username", ""}}}});
  const std::string project_id = project["value"]["id"];
  ASSERT_TRUE(driver.call("read_directory", {{"projectId", project_id}})["ok"]);
  const json holders =
      driver.call("users_with_values", {{"projectId", project_id}, {"attribute", "company"}, {"values", {"Muster Gmbh"}}});
  ASSERT_FALSE(holders["value"].empty()) << holders;
  const std::string dn = holders["value"][0]["dn"];

  // Builds a testModify line for that dn and the company attribute. Remove and add are each a text
  // or null.
  const auto modify = [&](int id, const json& remove, const json& add) {
    const json request{{"id", id}, {"testModify", {{"dn", dn}, {"attribute", "company"}, {"remove", remove}, {"add", add}}}};
    return line(request.dump());
  };
  // A replace of the present value is applied and reports an empty message.
  EXPECT_EQ(modify(2, "Muster Gmbh", "Muster AG"), json::parse(R"({"id":2,"ok":true,"value":{"outcome":"applied","message":""}})"));
  // The old value is gone now: the same request meets a conflict and changes nothing.
  EXPECT_EQ(modify(3, "Muster Gmbh", "Other"),
            json::parse(R"({"id":3,"ok":true,"value":{"outcome":"conflict","message":"Value 'Muster Gmbh' is not present"}})"));
  // Two values on a single-valued attribute are refused.
  EXPECT_EQ(modify(4, nullptr, "Second")["value"]["outcome"], "failed");

  struct Case {
    const char* line;
    const char* error;
  };
  // Each malformed testModify line gets an error text that names the rule it broke.
  const Case bad[] = {
      {R"({"id":5,"testModify":"x"})", R"("testModify" is not a JSON object)"},
      {R"({"id":6,"testModify":{"attribute":"company"}})", R"("testModify" needs the texts "dn" and "attribute")"},
      {R"({"id":7,"testModify":{"dn":"CN=x","attribute":"company","add":5}})", R"("remove" and "add" are texts or null)"},
  };
  for (const Case& c : bad) EXPECT_EQ(line(c.line)["error"], c.error) << c.line;

  // A fresh read shows only the applied change. Exactly one user holds "Muster AG", and its
  // company is exactly that one value, so the conflicting and the failed requests changed nothing.
  ASSERT_TRUE(driver.call("read_directory", {{"projectId", project_id}})["ok"]);
  const json changed =
      driver.call("users_with_values", {{"projectId", project_id}, {"attribute", "company"}, {"values", {"Muster AG"}}});
  ASSERT_EQ(changed["value"].size(), 1u) << changed;
  EXPECT_EQ(changed["value"][0]["dn"], dn);
  EXPECT_EQ(changed["value"][0]["attributes"]["company"], json::array({"Muster AG"}));
  EXPECT_EQ(driver.finish(), 0);
}

}  // namespace
}  // namespace vexa
