// The reader of connect_directory's `request`: what it reads, and its messages.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/model/connect_request.hpp"
#include "core/model/json_message.hpp"

namespace vexa::core::model {
namespace {

using nlohmann::json;

// A request read back as a JSON text of all eight fields, the password shown as it was read.
std::string describe(const ConnectRequest& r) {
  // Builds a JSON array in the order server, port, transport, authMethod, domain, username,
  // password, baseDn, which is also the order the array form is read in. An optional that was not
  // given becomes null, so "not given" and an empty text stay distinct.
  json out = json::array();
  out.push_back(r.server);
  // The port is optional. The first case gives none and prints null, while the case with "port":0
  // prints 0.
  out.push_back(r.port ? json(*r.port) : json(nullptr));
  // The transport is written as its enum's integer, so the expected texts below depend on ldaps,
  // startTls and kerberosSealed being 0, 1 and 2.
  out.push_back(static_cast<int>(r.transport));
  // The auth method goes through auth_method_text, so it shows as its key name, such as
  // "integratedWindows", rather than as a number.
  out.push_back(auth_method_text(r.auth_method));
  out.push_back(r.domain);
  out.push_back(r.username);
  // The password is read through view(), and its text is copied into a std::string so that it can
  // be compared as read.
  out.push_back(r.password ? json(std::string(r.password->view())) : json(nullptr));
  out.push_back(r.base_dn ? json(*r.base_dn) : json(nullptr));
  // dump() writes compact JSON with no spaces, which the expected strings below match byte for
  // byte.
  return out.dump();
}

// Each case pairs an accepted input with what describe prints for it. In the object form, port,
// password and baseDn may be left out or null, and unknown keys such as "extra" with nested
// content are skipped. In the array form, all eight elements are read by position.
TEST(ConnectRequestReader, ReadsTheObjectAndTheArrayForm) {
  struct Case {
    const char* input;
    const char* read;
  };
  // As an example, the fifth case gives transport as {"startTls":null}, which reads as 1. Its port
  // 65535, the largest u16, is accepted.
  const Case cases[] = {
      {R"({"server":"dc1","transport":"ldaps","authMethod":"explicitCredentials","domain":"d","username":"u"})",
       R"(["dc1",null,0,"explicitCredentials","d","u",null,null])"},
      {R"({"server":"s","port":389,"transport":"startTls","authMethod":"integratedWindows","domain":"","username":"",)"
       R"("password":"pw","baseDn":"OU=x","extra":{"nested":[1]}})",
       R"(["s",389,1,"integratedWindows","","","pw","OU=x"])"},
      {R"({"server":"s","port":null,"transport":"kerberosSealed","authMethod":"explicitCredentials","domain":"d",)"
       R"("username":"u","password":null,"baseDn":null})",
       R"(["s",null,2,"explicitCredentials","d","u",null,null])"},
      // An empty text is a text, not none.
      {R"({"server":"","port":0,"transport":"ldaps","authMethod":"explicitCredentials","domain":"d","username":"u",)"
       R"("password":"","baseDn":""})",
       R"(["",0,0,"explicitCredentials","d","u","",""])"},
      // Unit variants may come as an object with the one key and null.
      {R"({"server":"s","port":65535,"transport":{"startTls":null},"authMethod":{"integratedWindows":null},)"
       R"("domain":"d","username":"u"})",
       R"(["s",65535,1,"integratedWindows","d","u",null,null])"},
      {R"(["s",636,"ldaps","explicitCredentials","d","u","pw",null])", R"(["s",636,0,"explicitCredentials","d","u","pw",null])"},
      {R"(["s",null,{"kerberosSealed":null},"integratedWindows","d","u",null,"DC=x"])",
       R"(["s",null,2,"integratedWindows","d","u",null,"DC=x"])"},
  };
  for (const Case& c : cases) {
    // A failed read stops the test and prints both the input and the reader's message.
    const auto read = connect_request_from_json(json::parse(c.input));
    ASSERT_TRUE(read.has_value()) << c.input << ": " << read.error();
    EXPECT_EQ(describe(*read), c.read) << c.input;
  }
}

TEST(ConnectRequestReader, Messages) {
  // Holds the five required keys with valid values. A case that appends a key after it repeats
  // that key, and because no list of repeated keys is passed here, the later value is the one
  // read. That is how each such case replaces one valid field with a bad one.
  const std::string full = R"("server":"s","transport":"ldaps","authMethod":"explicitCredentials","domain":"d","username":"u")";
  struct Case {
    std::string input;
    const char* message;
  };
  // The expected texts are checked exactly. A differently cased key such as "Server" does not
  // count, so server is still missing. For arrays, 7 or 0 elements report the 8 expected, while 9
  // elements report that fewer were expected.
  const std::vector<Case> cases{
      {R"("dc1")", "invalid type: string, expected struct ConnectRequest"},
      {"null", "invalid type: null, expected struct ConnectRequest"},
      {"7", "invalid type: integer, expected struct ConnectRequest"},
      // Required keys: the first missing one in the order server, transport, authMethod, domain, username.
      {"{}", "missing field `server`"},
      {R"({"username":"u","domain":"d","authMethod":"integratedWindows","transport":"ldaps"})", "missing field `server`"},
      {R"({"server":"s","username":"u","domain":"d","authMethod":"integratedWindows"})", "missing field `transport`"},
      {R"({"server":"s","transport":"ldaps","username":"u","domain":"d"})", "missing field `authMethod`"},
      {R"({"server":"s","transport":"ldaps","authMethod":"integratedWindows","username":"u"})", "missing field `domain`"},
      {R"({"server":"s","transport":"ldaps","authMethod":"integratedWindows","domain":"d"})", "missing field `username`"},
      {R"({"Server":"s","transport":"ldaps","authMethod":"integratedWindows","domain":"d","username":"u"})",
       "missing field `server`"},
      {R"({"server":null,"transport":"ldaps","authMethod":"integratedWindows","domain":"d","username":"u"})",
       "invalid type: null, expected a string"},
      {"{" + full + R"(,"domain":5})", "invalid type: integer, expected a string"},
      {"{" + full + R"(,"port":65536})", "invalid value: integer out of range, expected u16"},
      {"{" + full + R"(,"port":-1})", "invalid value: integer out of range, expected u16"},
      {"{" + full + R"(,"port":"389"})", "invalid type: string, expected u16"},
      {"{" + full + R"(,"port":389.5})", "invalid type: floating point, expected u16"},
      {"{" + full + R"(,"transport":"LDAPS"})", "unknown variant `LDAPS`, expected one of `ldaps`, `startTls`, `kerberosSealed`"},
      {"{" + full + R"(,"transport":{"tls":null}})", "unknown variant `tls`, expected one of `ldaps`, `startTls`, `kerberosSealed`"},
      {"{" + full + R"(,"transport":2})", "invalid type: integer, expected string or map"},
      {"{" + full + R"(,"authMethod":"kerberos"})",
       "unknown variant `kerberos`, expected `explicitCredentials` or `integratedWindows`"},
      {"{" + full + R"(,"authMethod":{"integratedWindows":1}})", "invalid type: integer, expected unit"},
      {"{" + full + R"(,"authMethod":{}})", "invalid value: map, expected map with a single key"},
      {"{" + full + R"(,"authMethod":{"integratedWindows":null,"explicitCredentials":null}})",
       "invalid value: map, expected map with a single key"},
      {"{" + full + R"(,"authMethod":null})", "invalid type: null, expected string or map"},
      {"{" + full + R"(,"password":5})", "invalid type: integer, expected a string"},
      {"{" + full + R"(,"password":{"text":"Pa55-w0rd"}})", "invalid type: map, expected a string"},
      {"{" + full + R"(,"baseDn":[]})", "invalid type: sequence, expected a string"},
      {R"(["s",null,"ldaps","explicitCredentials","d","u",null])",
       "invalid length 7, expected struct ConnectRequest with 8 elements"},
      {R"([])", "invalid length 0, expected struct ConnectRequest with 8 elements"},
      {R"(["s",null,"ldaps","explicitCredentials","d","u",null,null,null])",
       "invalid length 9, expected fewer elements in array"},
      // Elements are read in order before their number is checked.
      {R"(["s",null,"tls","explicitCredentials","d","u",null,null,null])",
       "unknown variant `tls`, expected one of `ldaps`, `startTls`, `kerberosSealed`"},
      {R"([null,null,"ldaps","explicitCredentials","d","u","Pa55-w0rd",null])", "invalid type: null, expected a string"},
  };
  for (const Case& c : cases) {
    // Every input here must be refused, and the message must equal the expected text exactly.
    const auto read = connect_request_from_json(json::parse(c.input));
    ASSERT_FALSE(read.has_value()) << c.input;
    EXPECT_EQ(read.error(), c.message) << c.input;
  }
}

// A request as it was sent, with the keys that it gave twice: the record's keys are refused, others
// are skipped like any unknown key.
TEST(ConnectRequestReader, RefusesAKeyOfTheRecordGivenTwice) {
  // Holds the four required keys other than server. The fourth case's own "transport" therefore
  // meets a second one inside rest.
  const std::string rest = R"("transport":"ldaps","authMethod":"explicitCredentials","domain":"d","username":"u")";
  struct Case {
    std::string input;
    std::string error;  // empty: read
  };
  const Case cases[] = {
      {R"({"server":"a","server":"b",)" + rest + "}", "duplicate field `server`"},
      {R"({"server":"a",)" + rest + R"(,"password":"one","password":"two"})", "duplicate field `password`"},
      {R"({"server":"a",)" + rest + R"(,"port":1,"baseDn":null,"port":2})", "duplicate field `port`"},
      {R"({"server":"a","transport":"ldaps",)" + rest + "}", "duplicate field `transport`"},
      // Only the record's own keys count, and only in the record's own object.
      {R"({"server":"a","x":1,"x":2,)" + rest + "}", ""},
      {R"({"server":"a","extra":{"k":1,"k":2},)" + rest + "}", ""},
      {R"({"server":"a",)" + rest + "}", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    // read_json_message parses the whole envelope and lists each repeated key as a JSON pointer. A
    // problem of None means the text parsed.
    JsonMessage sent = read_json_message(R"({"request":)" + c.input + "}");
    ASSERT_EQ(sent.problem, JsonMessage::Problem::None);
    std::vector<std::string> in_request;
    // Only pointers whose parent is /request are kept, as their last token. "/request/extra/k" has
    // the parent /request/extra and is dropped. "/request/x" becomes "x", which the reader then
    // ignores because x is not a field of the record.
    for (const std::string& pointer : sent.repeated_keys) {
      const json::json_pointer at(pointer);
      if (at.parent_pointer() == json::json_pointer("/request")) in_request.push_back(at.back());
    }
    const auto read = connect_request_from_json(sent.value["request"], in_request);
    // An empty string stands for a successful read, matching the convention of Case::error.
    EXPECT_EQ(read ? std::string() : read.error(), c.error);
  }
}

}  // namespace
}  // namespace vexa::core::model
