// The JSON forms of the records: exact written texts, the readers of command arguments, and the
// readers of the stored columns with their positions.

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/model/records_json.hpp"

namespace vexa::core::model {
namespace {

using nlohmann::json;

// Builds a ConnectionProfile from its six fields in declaration order, moving the strings in, so
// each case can state a whole profile on one line.
ConnectionProfile profile(std::string server, std::optional<std::uint16_t> port, std::optional<Transport> transport,
                          std::string domain, std::string username, std::optional<std::string> base_dn) {
  return ConnectionProfile{std::move(server), port, transport, std::move(domain), std::move(username), std::move(base_dn)};
}

// Each writer's result is compared byte for byte with the whole expected text, so key order, null
// for absent optionals and escaping are all fixed here, not just the parsed JSON value.
TEST(RecordsJson, WritersProduceTheExactForms) {
  struct Case {
    Result<std::string> written;
    std::string expected;
  };
  // One user carries every case the escaper must handle: a quote and a backslash in the DN, a
  // control byte in the display name, non-ASCII letters, and attribute names given out of byte
  // order.
  const SnapshotUser user{"CN=Jörg \"J\" Back\\slash,DC=x",
                          "Jörg\x01",
                          "jörg",
                          {{"title", {"Sachbearbeiter"}}, {"departmentNumber", {"1", "2"}}, {"department", {"IT "}}}};
  // The border numbers are kept exactly: 65535 is the largest u16, 4294967295 the largest 32-bit
  // unsigned value, and 9007199254740993 is one above 2^53, which a double cannot hold, so the
  // snapshot id must be written as an integer.
  const std::vector<Case> cases{
      {serialize_connection_profile(profile("dc1", std::nullopt, std::nullopt, "corp.example", "admin", std::nullopt)),
       R"({"server":"dc1","port":null,"transport":null,"domain":"corp.example","username":"admin","baseDn":null})"},
      {serialize_connection_profile(profile("", 636, Transport::Ldaps, "d", "u", "DC=d")),
       R"({"server":"","port":636,"transport":"ldaps","domain":"d","username":"u","baseDn":"DC=d"})"},
      {serialize_connection_profile(profile("s", 389, Transport::StartTls, "d", "u", std::nullopt)),
       R"({"server":"s","port":389,"transport":"startTls","domain":"d","username":"u","baseDn":null})"},
      {serialize_connection_profile(profile("s", 0, Transport::KerberosSealed, "d", "u", "")),
       R"({"server":"s","port":0,"transport":"kerberosSealed","domain":"d","username":"u","baseDn":""})"},
      {serialize_project(Project{"p1", "Täst", profile("s", 65535, std::nullopt, "d", "u", std::nullopt),
                                 "2024-01-02T03:04:05.000Z", "2024-01-02T03:04:06.007Z"}),
       R"({"id":"p1","name":"Täst","connection":{"server":"s","port":65535,"transport":null,"domain":"d",)"
       R"("username":"u","baseDn":null},"createdAt":"2024-01-02T03:04:05.000Z","updatedAt":"2024-01-02T03:04:06.007Z"})"},
      {serialize_plan(Plan{"pl", "p1", "Plan", 4294967295u, "c", "u"}),
       R"({"id":"pl","projectId":"p1","name":"Plan","groupCount":4294967295,"createdAt":"c","updatedAt":"u"})"},
      {serialize_norm_group(NormGroup{"g", "pl", "company", {"Muster Gmbh", "MUSTER GMBH"}, "Muster GmbH", "c", "u"}),
       R"({"id":"g","planId":"pl","attribute":"company","sourceValues":["Muster Gmbh","MUSTER GMBH"],)"
       R"("targetValue":"Muster GmbH","createdAt":"c","updatedAt":"u"})"},
      {serialize_norm_group(NormGroup{"g", "pl", "title", {}, "x", "c", "u"}),
       R"({"id":"g","planId":"pl","attribute":"title","sourceValues":[],"targetValue":"x","createdAt":"c","updatedAt":"u"})"},
      {serialize_snapshot(Snapshot{9007199254740993, "p1", "demo", "D", "in-memory", "DC=d", "t", 1200, true}),
       R"({"id":9007199254740993,"projectId":"p1","provider":"demo","domain":"D","server":"in-memory","baseDn":"DC=d",)"
       R"("takenAt":"t","userCount":1200,"outdated":true})"},
      // Names in byte order (upper-case N sorts before lower-case t), non-ASCII left as UTF-8,
      // quotes, backslashes and control characters escaped.
      {serialize_snapshot_users(std::vector<SnapshotUser>{user}),
       R"([{"dn":"CN=Jörg \"J\" Back\\slash,DC=x","displayName":"Jörg\u0001","accountName":"jörg",)"
       R"("attributes":{"department":["IT "],"departmentNumber":["1","2"],"title":["Sachbearbeiter"]}}])"},
      {serialize_snapshot_users(std::vector<SnapshotUser>{}), "[]"},
      {serialize_source_values(std::vector<std::string>{"a", "\"", ""}), R"(["a","\"",""])"},
      {serialize_user_attributes(user.attributes),
       R"({"department":["IT "],"departmentNumber":["1","2"],"title":["Sachbearbeiter"]})"},
      {serialize_user_attributes({}), "{}"},
  };
  // ASSERT stops this case before the dereference on the next line when a writer failed, and the
  // streamed expected text shows which case it was.
  for (const Case& c : cases) {
    ASSERT_TRUE(c.written.has_value()) << c.expected;
    EXPECT_EQ(*c.written, c.expected);
  }
}

// Text that is not valid UTF-8 makes a writer fail with a Storage error instead of writing it, and
// the error text must not carry the bad bytes.
TEST(RecordsJson, WritersRefuseIllFormedUtf8WithoutQuotingIt) {
  // The byte 0xFF never occurs in valid UTF-8, so the server name alone makes the profile
  // unwritable.
  const auto written = serialize_connection_profile(profile("s\xFFq", std::nullopt, std::nullopt, "d", "u", std::nullopt));
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind(), CoreError::Kind::Storage);
  // The message is searched for the raw 0xFF byte, so the offending input must not be copied into
  // it in any form.
  EXPECT_EQ(written.error().text().find('\xFF'), std::string::npos);
  // 0xC3 opens a two-byte UTF-8 sequence, and here nothing follows it, so a cut-off sequence
  // inside an attribute list is refused as well.
  EXPECT_FALSE(serialize_user_attributes({{"title", {"\xC3"}}}).has_value());
}

// Each transport's text reads back as the same transport, and the reader matches exactly: case, a
// trailing space and the empty string all fail with the list of accepted names.
TEST(RecordsJson, TransportTexts) {
  for (const Transport transport : {Transport::Ldaps, Transport::StartTls, Transport::KerberosSealed}) {
    EXPECT_EQ(parse_transport(transport_text(transport)), transport);
  }
  for (const std::string text : {"LDAPS", "ldaps ", "", "starttls"}) {
    // The expected error repeats the unknown text between backticks, followed by the three
    // accepted spellings in the order they are declared.
    EXPECT_EQ(parse_transport(text),
              std::unexpected(fmt::format("unknown variant `{}`, expected one of `ldaps`, `startTls`, `kerberosSealed`", text)));
  }
}

// A reader result: the record, or the reader's description.
template <class T>
using Read = std::expected<T, std::string>;

// ok and bad build the expected profile result for a case, success or the reader's message,
// without spelling out the expected type each time.
Read<ConnectionProfile> ok(ConnectionProfile p) { return p; }
Read<ConnectionProfile> bad(std::string message) { return std::unexpected(std::move(message)); }

// Reads a profile from already parsed command arguments, where errors are plain strings with no
// position, since there is no text to point into.
TEST(RecordsJson, ConnectionProfileFromArguments) {
  struct Case {
    std::string input;
    Read<ConnectionProfile> expected;
  };
  // Both an object that leaves out port, transport and baseDn and one that sets them to null must
  // read as this same profile.
  const auto minimal = profile("dc1", std::nullopt, std::nullopt, "corp", "admin", std::nullopt);
  // An object is matched by exact, case-sensitive key names and ignores unknown keys, while an
  // array must give all six fields by position. A missing field is reported as the first one
  // absent in declaration order, so {"server":"s"} names domain, not username. The port must be an
  // integer from 0 to 65535; a string, a float or a bool is a type error, not a range error.
  const std::vector<Case> cases{
      {R"({"server":"dc1","domain":"corp","username":"admin"})", ok(minimal)},
      {R"({"server":"dc1","port":null,"transport":null,"domain":"corp","username":"admin","baseDn":null})", ok(minimal)},
      {R"({"server":"dc1","domain":"corp","username":"admin","password":"hunter2","extra":{"a":[1]}})", ok(minimal)},
      {R"({"server":"dc1","port":636,"transport":"ldaps","domain":"corp","username":"admin","baseDn":"DC=corp"})",
       ok(profile("dc1", 636, Transport::Ldaps, "corp", "admin", "DC=corp"))},
      {R"({"server":"","port":0,"transport":"kerberosSealed","domain":"","username":""})",
       ok(profile("", 0, Transport::KerberosSealed, "", "", std::nullopt))},
      {R"({"server":"s","port":65535,"domain":"d","username":"u"})",
       ok(profile("s", 65535, std::nullopt, "d", "u", std::nullopt))},
      {R"(["dc1",389,"startTls","corp","admin",null])",
       ok(profile("dc1", 389, Transport::StartTls, "corp", "admin", std::nullopt))},
      {R"({"server":"s","port":65536,"domain":"d","username":"u"})",
       bad("invalid value: integer out of range, expected u16")},
      {R"({"server":"s","port":-1,"domain":"d","username":"u"})",
       bad("invalid value: integer out of range, expected u16")},
      {R"({"server":"s","port":"636","domain":"d","username":"u"})", bad("invalid type: string, expected u16")},
      {R"({"server":"s","port":636.0,"domain":"d","username":"u"})",
       bad("invalid type: floating point, expected u16")},
      {R"({"server":"s","port":true,"domain":"d","username":"u"})", bad("invalid type: boolean, expected u16")},
      {R"({"server":"s","transport":"LDAPS","domain":"d","username":"u"})",
       bad("unknown variant `LDAPS`, expected one of `ldaps`, `startTls`, `kerberosSealed`")},
      {R"({"server":"s","transport":1,"domain":"d","username":"u"})",
       bad("invalid type: integer, expected one of `ldaps`, `startTls`, `kerberosSealed`")},
      {R"({"server":null,"domain":"d","username":"u"})", bad("invalid type: null, expected a string")},
      {R"({"server":"s","domain":["d"],"username":"u"})", bad("invalid type: sequence, expected a string")},
      {R"({"server":"s","domain":"d","username":"u","baseDn":{}})", bad("invalid type: map, expected a string")},
      {R"({"username":"u"})", bad("missing field `server`")},
      {R"({"server":"s"})", bad("missing field `domain`")},
      {R"({"server":"s","domain":"d"})", bad("missing field `username`")},
      {R"({"Server":"s","domain":"d","username":"u"})", bad("missing field `server`")},
      {R"({})", bad("missing field `server`")},
      {R"(["s",null,null,"d","u"])", bad("invalid length 5, expected struct ConnectionProfile with 6 elements")},
      {R"(["s",null,null,"d","u",null,null])", bad("invalid length 7, expected struct ConnectionProfile with 6 elements")},
      {R"([])", bad("invalid length 0, expected struct ConnectionProfile with 6 elements")},
      {R"(["s","389",null,"d","u",null])", bad("invalid type: string, expected u16")},
      {R"("dc1")", bad("invalid type: string, expected struct ConnectionProfile")},
      {R"(null)", bad("invalid type: null, expected struct ConnectionProfile")},
      {R"(42)", bad("invalid type: integer, expected struct ConnectionProfile")},
  };
  // json::parse throws on text that is not JSON. Every input here is valid JSON, so each failure
  // checked comes from the profile reader.
  for (const Case& c : cases) {
    EXPECT_EQ(connection_profile_from_json(json::parse(c.input)), c.expected) << c.input;
  }
}

// Reads a group draft from parsed arguments by the same rules as the profile: an object with three
// named keys, where unknown keys such as id are ignored, or an array of exactly three items.
TEST(RecordsJson, GroupDraftFromArguments) {
  struct Case {
    std::string input;
    Read<GroupDraft> expected;
  };
  // The object form, the form with an extra id and the array form must all read as this one draft.
  const GroupDraft draft{"company", {"Muster Gmbh", "Muster"}, "Muster GmbH"};
  // fails wraps a message into a failed draft result, so the list of cases stays short.
  const auto fails = [](std::string m) { return Read<GroupDraft>(std::unexpected(std::move(m))); };
  // The draft's errors follow the profile's rules: sourceValues must be an array of strings, an
  // empty array and an empty target are accepted, and any wrong element type is named by its JSON
  // kind.
  const std::vector<Case> cases{
      {R"({"attribute":"company","sourceValues":["Muster Gmbh","Muster"],"targetValue":"Muster GmbH"})", draft},
      {R"({"id":"x","attribute":"company","sourceValues":["Muster Gmbh","Muster"],"targetValue":"Muster GmbH"})", draft},
      {R"(["company",["Muster Gmbh","Muster"],"Muster GmbH"])", draft},
      {R"({"attribute":"a","sourceValues":[],"targetValue":""})", GroupDraft{"a", {}, ""}},
      {R"({})", fails("missing field `attribute`")},
      {R"({"targetValue":"t","sourceValues":[]})", fails("missing field `attribute`")},
      {R"({"attribute":"a","targetValue":"t"})", fails("missing field `sourceValues`")},
      {R"({"attribute":"a","sourceValues":[]})", fails("missing field `targetValue`")},
      {R"({"attribute":"a","sourceValues":"x","targetValue":"t"})", fails("invalid type: string, expected a sequence")},
      {R"({"attribute":"a","sourceValues":null,"targetValue":"t"})", fails("invalid type: null, expected a sequence")},
      {R"({"attribute":"a","sourceValues":["x",1],"targetValue":"t"})", fails("invalid type: integer, expected a string")},
      {R"({"attribute":"a","sourceValues":["x"],"targetValue":null})", fails("invalid type: null, expected a string")},
      {R"({"attribute":7,"sourceValues":["x"],"targetValue":"t"})", fails("invalid type: integer, expected a string")},
      {R"(["a",["x"]])", fails("invalid length 2, expected struct GroupDraft with 3 elements")},
      {R"(true)", fails("invalid type: boolean, expected struct GroupDraft")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(group_draft_from_json(json::parse(c.input)), c.expected) << c.input;
  }
}

// The stored form read back through the text reader must give the same profile, both with every
// optional empty and with all of them set.
TEST(RecordsJson, StoredProfileRoundTrips) {
  for (const ConnectionProfile& p : {profile("dc1", std::nullopt, std::nullopt, "corp", "admin", std::nullopt),
                                     profile("dc1.corp", 3269, Transport::StartTls, "corp", "CORP\\admin", "DC=corp")}) {
    const auto stored = serialize_connection_profile(p);
    ASSERT_TRUE(stored.has_value());
    // Streaming the stored text shows which of the two profiles failed to round-trip.
    EXPECT_EQ(parse_connection_profile(*stored), p) << *stored;
  }
  // A profile stored without its optional keys is written back with all six.
  const auto read = parse_connection_profile(R"({"server":"s","domain":"d","username":"u"})");
  // The reader accepts an object with only the three required keys. Writing it again then fills in
  // port, transport and baseDn as null, so the stored form grows to all six keys.
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(serialize_connection_profile(*read),
            R"({"server":"s","port":null,"transport":null,"domain":"d","username":"u","baseDn":null})");
}

// Reads a profile from stored text. Each error is a Storage error whose message ends with the line
// and column of where the reader stopped.
TEST(RecordsJson, StoredProfileReader) {
  struct Case {
    std::string stored;
    // An empty error means the case must read as the minimal profile built below.
    std::string error;  // empty: reads as the minimal profile below
  };
  // Duplicate unknown keys and nested objects are skipped, but a known key given twice is refused
  // at the closing quote of its second name: in {"server":"a","server":"b", that quote is at
  // column 22. A bad scalar is placed at its last character (70000 ends at column 13), while a bad
  // array or object is placed at its opening bracket ([1] starts at column 50). A value error
  // inside the object is reported before any missing field.
  const std::vector<Case> cases{
      {R"({"server":"s","domain":"d","username":"u"})", ""},
      {R"( ["s", null, null, "d", "u", null] )", ""},
      {R"({"x":1,"x":[2],"server":"s","domain":"d","username":"u"})", ""},
      {R"({"extra":{"server":5,"a":[1,{"b":[]}]},"server":"s","domain":"d","username":"u","more":[[{}]]})", ""},
      {R"({"server":"a","server":"b","domain":"d","username":"u"})", "duplicate field `server` at line 1 column 22"},
      {R"({"server":"s","port":null,"port":1,"domain":"d","username":"u"})", "duplicate field `port` at line 1 column 32"},
      {R"({"server":"s"})", "missing field `domain` at line 1 column 14"},
      {"{\n  \"server\": \"s\",\n  \"port\": \"x\"\n}", "invalid type: string, expected u16 at line 3 column 13"},
      {R"({"port":70000,"server":"s"})", "invalid value: integer out of range, expected u16 at line 1 column 13"},
      {R"({"port":70000})", "invalid value: integer out of range, expected u16 at line 1 column 13"},
      {R"({"server":"s","domain":"d","username":"u","port":[1]})", "invalid type: sequence, expected u16 at line 1 column 50"},
      {R"({"server":"s","transport":"LDAPS","domain":"d","username":"u"})",
       "unknown variant `LDAPS`, expected one of `ldaps`, `startTls`, `kerberosSealed` at line 1 column 33"},
      {R"(["s",null,null,"d","u"])", "invalid length 5, expected struct ConnectionProfile with 6 elements at line 1 column 23"},
      {R"(["s",null,null,"d","u",null,{"a":1}])",
       "invalid length 7, expected struct ConnectionProfile with 6 elements at line 1 column 36"},
      {"5", "invalid type: integer, expected struct ConnectionProfile at line 1 column 1"},
      {R"("s")", "invalid type: string, expected struct ConnectionProfile at line 1 column 3"},
  };
  // This is the profile every successful case must give.
  const auto minimal = profile("s", std::nullopt, std::nullopt, "d", "u", std::nullopt);
  for (const Case& c : cases) {
    const auto read = parse_connection_profile(c.stored);
    // Cases with an error must fail with a Storage error whose message is exactly the expected
    // text.
    if (c.error.empty()) {
      EXPECT_EQ(read, minimal) << c.stored;
    } else {
      EXPECT_EQ(read, std::unexpected(CoreError::storage(c.error))) << c.stored;
    }
  }
}

// Text that is not JSON: the reader's own description, then where it stopped.
TEST(RecordsJson, StoredTextSyntaxErrorsGiveThePosition) {
  // Each case gives the end the message must have: the line and column where parsing stopped.
  struct Case {
    std::string stored;
    std::string ending;
  };
  // Empty text reports column 0. Otherwise the column is that of the character where parsing
  // failed: the "}" after a trailing comma at column 15, the "x" after a finished object at column
  // 44, or the end of an unclosed string at column 12.
  const std::vector<Case> cases{
      {"", " at line 1 column 0"},
      {R"({"server":"s",})", " at line 1 column 15"},
      {"{\"server\":\"s\"\n,\"domain\" \"d\"}", " at line 2 column 13"},
      {R"({"server":"s","domain":"d","username":"u"} x)", " at line 1 column 44"},
      {R"({"server":"s)", " at line 1 column 12"},
  };
  for (const Case& c : cases) {
    const auto read = parse_connection_profile(c.stored);
    ASSERT_FALSE(read.has_value()) << c.stored;
    EXPECT_EQ(read.error().kind(), CoreError::Kind::Storage);
    EXPECT_TRUE(read.error().text().ends_with(c.ending)) << read.error().text();
    // The message must be the reader's own wording, with none of the JSON library's exception
    // prefix.
    EXPECT_EQ(read.error().text().find("json.exception"), std::string::npos) << read.error().text();
  }
}

// Whatever is wrong with a value, the message names its key and type but never the value.
TEST(RecordsJson, ReaderMessagesNeverQuoteAValue) {
  // The same text appears in each stored text below, once as a nested value, a port, an array
  // item, a bare word, an unclosed string, a bad escape, beside an oversized number, with a
  // control byte, as the whole document and as a repeated key.
  const std::string secret = "Pa55-w0rd";
  // Each of these texts must fail, and none of the failure messages may contain the text held in
  // secret.
  const std::vector<std::string> stored{
      R"({"server":{"x":"Pa55-w0rd"},"domain":"d","username":"u"})",
      R"({"server":"s","port":"Pa55-w0rd","domain":"d","username":"u"})",
      R"({"server":"s","baseDn":["Pa55-w0rd"],"domain":"d","username":"u"})",
      R"(["Pa55-w0rd"])",
      R"({"server":"Pa55-w0rd)",
      R"({"server":Pa55-w0rd})",
      R"({"server":"Pa55-w0rd\x"})",
      R"({"server":"Pa55-w0rd","port":1e99999})",
      "{\"server\":\"Pa55-w0rd\x01\"}",
      R"("Pa55-w0rd")",
      R"({"Pa55-w0rd":1,"Pa55-w0rd":2})",
  };
  for (const std::string& text : stored) {
    const auto read = parse_connection_profile(text);
    ASSERT_FALSE(read.has_value()) << text;
    EXPECT_EQ(read.error().text().find("Pa55"), std::string::npos) << read.error().text();
    // With no callback and exceptions turned off, parse returns a discarded value for text that is
    // not JSON. Only texts that parse are also passed through the argument reader, and its message
    // must not contain the value either.
    if (const auto parsed = json::parse(text, nullptr, false); !parsed.is_discarded()) {
      const auto from_json = connection_profile_from_json(parsed);
      ASSERT_FALSE(from_json.has_value()) << text;
      EXPECT_EQ(from_json.error().find("Pa55"), std::string::npos) << from_json.error();
    }
  }
  // The source-value reader must keep a value found inside an object out of its message as well.
  const auto source_values = parse_source_values(R"(["ok",{"p":"Pa55-w0rd"}])");
  ASSERT_FALSE(source_values.has_value());
  EXPECT_EQ(source_values.error().text().find(secret), std::string::npos);
}

TEST(RecordsJson, StoredSourceValues) {
  struct Case {
    std::string stored;
    Result<std::vector<std::string>> expected;
  };
  const auto fails = [](std::string m) { return Result<std::vector<std::string>>(std::unexpected(CoreError::storage(m))); };
  // A wrong scalar is placed at its last character (null in ["a",null] ends at column 9), and a
  // wrong array or object at its opening bracket (column 6 in ["a",["b"]]).
  const std::vector<Case> cases{
      {R"(["a","b","a"])", std::vector<std::string>{"a", "b", "a"}},
      {R"([])", std::vector<std::string>{}},
      {R"(["M\u00fcller","\"q\"","", " x "])", std::vector<std::string>{"Müller", "\"q\"", "", " x "}},
      {R"({"a":1})", fails("invalid type: map, expected a sequence at line 1 column 1")},
      {R"("a")", fails("invalid type: string, expected a sequence at line 1 column 3")},
      {R"(["a",1])", fails("invalid type: integer, expected a string at line 1 column 6")},
      {R"(["a",null])", fails("invalid type: null, expected a string at line 1 column 9")},
      {R"(["a",["b"]])", fails("invalid type: sequence, expected a string at line 1 column 6")},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_source_values(c.stored), c.expected) << c.stored;

  // Text that is not JSON still fails as a Storage error with a position. In "not json" the reader
  // stops at column 2, the first character that cannot continue a JSON word.
  const auto broken = parse_source_values("not json");
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind(), CoreError::Kind::Storage);
  EXPECT_TRUE(broken.error().text().ends_with(" at line 1 column 2")) << broken.error().text();
}

// Stored attributes are a JSON object mapping names to arrays of strings. An empty array is kept,
// and a name given twice is refused, not overwritten.
TEST(RecordsJson, StoredUserAttributes) {
  using Attributes = std::map<std::string, std::vector<std::string>>;
  struct Case {
    std::string stored;
    Result<Attributes> expected;
  };
  const auto fails = [](std::string m) { return Result<Attributes>(std::unexpected(CoreError::storage(m))); };
  // The read map is ordered by key, so the second case equals a map listed in the order
  // department, l, title, whatever the order in the stored text.
  const std::vector<Case> cases{
      {R"({})", Attributes{}},
      {R"({"title":["a"],"department":["b","c"],"l":[]})",
       Attributes{{"department", {"b", "c"}}, {"l", {}}, {"title", {"a"}}}},
      {R"({"title":["a"],"title":["b"]})", fails("duplicate field `title` at line 1 column 22")},
      {R"([])", fails("invalid type: sequence, expected a map at line 1 column 1")},
      {R"({"title":"a"})", fails("invalid type: string, expected a sequence at line 1 column 12")},
      {R"({"title":{}})", fails("invalid type: map, expected a sequence at line 1 column 10")},
      {R"({"title":[1]})", fails("invalid type: integer, expected a string at line 1 column 11")},
      {R"({"title":[{"x":"y"}]})", fails("invalid type: map, expected a string at line 1 column 11")},
  };
  // Each case's result, value or Storage error, must equal the expected one exactly.
  for (const Case& c : cases) EXPECT_EQ(parse_user_attributes(c.stored), c.expected) << c.stored;

  // Stored with title before department, written with department first.
  const auto read = parse_user_attributes(R"({"title":["Chef"],"department":["IT"]})");
  // Writing reads the map in key order, so the stored order is not kept: title comes back after
  // department.
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(serialize_user_attributes(*read), R"({"department":["IT"],"title":["Chef"]})");
}

}  // namespace
}  // namespace vexa::core::model
