// connect_directory without a server: its checks in order, what the connect step receives, what a
// success or a failure does to the current connection, and the wiping of the call's arguments.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/commands/connection.hpp"
#include "app/commands/sign_in.hpp"
#include "core/model/json_text.hpp"
#include "support/app_fixture.hpp"
#include "support/empty_provider.hpp"

namespace vexa {
namespace {

using core::CoreError;
using core::model::Transport;
using nlohmann::json;

// The wiping test searches every answer for this exact text. Being longer than the short-string
// buffer makes the JSON string own a separate allocation, whose address and full capacity are then
// checked after the call.
constexpr const char* kPassword = "correct-horse-battery-staple-42";  // longer than any short-string buffer

// Only the server varies. Every other field of the connection record is fixed, so a reply's server
// shows which host the connect step was given, as checked with "dc1.corp" after a successful
// sign-in.
std::unique_ptr<test::EmptyProvider> stub_provider(std::string server) {
  return std::make_unique<test::EmptyProvider>(core::ad::Connection{
      core::ad::ProviderKind::ActiveDirectory, "CORP.EXAMPLE.TEST", std::move(server), "DC=corp", "CORP\\alice",
      "LDAPS (TLS, certificate validated)", "2024-01-02T03:04:05.000Z",
      core::ad::domain_directory_id("CORP.EXAMPLE.TEST")});
}

// What one connect step was given, as plain texts.
struct Seen {
  std::string server;
  // In the cases, a request with no baseDn, or one of only whitespace, leaves this empty; "
  // OU=Users, DC=corp " arrives trimmed.
  std::optional<std::string> base_dn;
  // Stays empty whenever the step carries no credentials, as for every integratedWindows case.
  std::optional<std::string> bind_name;
  // Copied from the secret's view into a plain string so it can be compared and printed. An empty
  // password "" is distinct from none.
  std::optional<std::string> password;
  // In the cases, an unset port becomes 636 for ldaps and 389 for startTls and kerberosSealed. A
  // request's own port is kept even when it is 389 with ldaps.
  std::uint16_t port;
  Transport transport;

  // The defaulted comparison covers all six fields, so any one difference fails the case.
  bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Seen& s) {
  return out << s.server << " | " << s.base_dn.value_or("<none>") << " | " << s.bind_name.value_or("<none>") << " | "
             << s.password.value_or("<none>") << " | " << s.port << " | " << static_cast<int>(s.transport);
}

// Builds a connect request with the five keys every case has. The password key is added only when
// one is given: without it the request reads as "Password is required", while an explicit "" is
// accepted.
json request(std::string server, const char* transport, const char* auth, std::string domain, std::string user,
             std::optional<std::string> password = std::nullopt) {
  json r = {{"server", std::move(server)}, {"transport", transport}, {"authMethod", auth},
            {"domain", std::move(domain)}, {"username", std::move(user)}};
  if (password) r["password"] = *password;
  return r;
}

// Each test records, in `seen`, every connect step its sign-ins make.
class SignInTest : public test::AppFixture {
 protected:
  // Records each step and connects to a stub, or fails with `failure`.
  app::commands::Connector recording(std::optional<CoreError> failure = std::nullopt) {
    // The closure captures `this` to push into `seen` and holds its own copy of `failure`. The
    // step is recorded before the outcome is chosen, so a failing connect still shows what it
    // received.
    return [this, failure](app::commands::ConnectStep step) -> core::Result<std::unique_ptr<core::ad::DirectoryProvider>> {
      // The credential fields start empty and are filled only from credentials the step actually
      // has.
      Seen s{std::string(step.server), step.base_dn, std::nullopt, std::nullopt, step.port, step.transport};
      if (step.credentials) {
        s.bind_name = step.credentials->bind_name;
        s.password = std::string(step.credentials->password.view());
      }
      seen.push_back(std::move(s));
      if (failure) return std::unexpected(*failure);
      // The stub carries the step's server, so a trimmed host shows up in the returned record.
      return stub_provider(std::string(step.server));
    };
  }

  // Reads the JSON as a connect request, then calls sign_in with the given connector directly. The
  // test sees the Result rather than the shell's JSON answer.
  core::Result<core::ad::Connection> sign_in(const json& r, const app::commands::Connector& connect) {
    auto read = core::model::connect_request_from_json(r);
    EXPECT_TRUE(read.has_value()) << r.dump();
    return app::commands::sign_in(state(), std::move(*read), connect);
  }

  std::vector<Seen> seen;
};

// Each case fails at exactly one check, and the answer is the validation code with "Validation
// failed: " before the check's text.
TEST_F(SignInTest, ChecksInOrderWithTheirTexts) {
  // Used for an empty host, whitespace including the ideographic space, an inner space, a no-break
  // space, a scheme prefix and a trailing slash.
  const std::string host_name = "Enter the domain controller host name, e.g. dc01.corp.example.com";
  const std::string sealed = "A password is never sent over an unencrypted connection. Use LDAPS or StartTLS.";
  struct Case {
    json request;
    std::string text;
  };
  const std::vector<Case> cases{
      {request("", "ldaps", "explicitCredentials", "d", "u", "p"), host_name},
      {request(" \t\u3000", "ldaps", "explicitCredentials", "d", "u", "p"), host_name},
      {request("dc 1.corp", "ldaps", "explicitCredentials", "d", "u", "p"), host_name},
      {request("dc1\u00a0corp", "ldaps", "explicitCredentials", "d", "u", "p"), host_name},
      {request("ldaps://dc1.corp", "ldaps", "explicitCredentials", "d", "u", "p"), host_name},
      {request("dc1/", "startTls", "integratedWindows", "", ""), host_name},
      // The server comes first, then the transport of a password sign-in, before user and password.
      {request("", "kerberosSealed", "explicitCredentials", "d", ""), host_name},
      {request("dc1", "kerberosSealed", "explicitCredentials", "d", "alice", "p"), sealed},
      {request("dc1", "kerberosSealed", "explicitCredentials", "d", ""), sealed},
      {request("dc1", "ldaps", "explicitCredentials", "d", " \n ", "p"), "Username is required"},
      {request("dc1", "startTls", "explicitCredentials", "d", ""), "Username is required"},
      {request("dc1", "ldaps", "explicitCredentials", "d", "alice"), "Password is required"},
  };
  // Goes through the command itself, with the request under the "request" key, so rejections come
  // back as JSON.
  for (const Case& c : cases) {
    const json rejection = fails("connect_directory", {{"request", c.request}});
    EXPECT_EQ(rejection, json({{"code", "validation"}, {"message", "Validation failed: " + c.text}})) << c.request.dump();
  }
  // No rejected call made a connection current.
  EXPECT_EQ(ok("connection_status"), nullptr);
}

TEST_F(SignInTest, WhatTheConnectStepReceives) {
  auto with = [](json r, const char* key, json value) {
    r[key] = std::move(value);
    return r;
  };
  struct Case {
    json request;
    Seen expected;
  };
  const std::vector<Case> cases{
      {request(" \t dc1.corp.example.test\u3000", "ldaps", "explicitCredentials", " corp.example.test ", " alice ", "pw"),
       {"dc1.corp.example.test", std::nullopt, "alice@corp.example.test", "pw", 636, Transport::Ldaps}},
      {request("dc1", "startTls", "explicitCredentials", "CORP", "alice", ""),
       {"dc1", std::nullopt, "CORP\\alice", "", 389, Transport::StartTls}},
      {request("dc1", "ldaps", "explicitCredentials", "", "CN=alice,DC=corp", "pw"),
       {"dc1", std::nullopt, "CN=alice,DC=corp", "pw", 636, Transport::Ldaps}},
      {request("dc1", "ldaps", "explicitCredentials", "corp.example", "CORP\\bob", "pw"),
       {"dc1", std::nullopt, "CORP\\bob", "pw", 636, Transport::Ldaps}},
      // The Kerberos sign-in looks at neither user nor password and passes neither on.
      {request("dc1", "kerberosSealed", "integratedWindows", "", "", "stray"),
       {"dc1", std::nullopt, std::nullopt, std::nullopt, 389, Transport::KerberosSealed}},
      {request("dc1", "startTls", "integratedWindows", "CORP", "alice"),
       {"dc1", std::nullopt, std::nullopt, std::nullopt, 389, Transport::StartTls}},
      {with(request("dc1", "kerberosSealed", "integratedWindows", "", ""), "port", 3268),
       {"dc1", std::nullopt, std::nullopt, std::nullopt, 3268, Transport::KerberosSealed}},
      {with(request("dc1", "ldaps", "integratedWindows", "", ""), "port", 389),
       {"dc1", std::nullopt, std::nullopt, std::nullopt, 389, Transport::Ldaps}},
      {with(request("dc1", "ldaps", "integratedWindows", "", ""), "baseDn", " \t "),
       {"dc1", std::nullopt, std::nullopt, std::nullopt, 636, Transport::Ldaps}},
      {with(request("dc1", "ldaps", "integratedWindows", "", ""), "baseDn", " OU=Users, DC=corp "),
       {"dc1", "OU=Users, DC=corp", std::nullopt, std::nullopt, 636, Transport::Ldaps}},
  };
  for (const Case& c : cases) {
    // Cleared per case so that index 0 is this sign-in's step.
    seen.clear();
    const auto connected = sign_in(c.request, recording());
    ASSERT_TRUE(connected.has_value()) << c.request.dump() << ": " << connected.error().text();
    // One sign-in makes exactly one connect step.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], c.expected) << c.request.dump();
  }
}

TEST_F(SignInTest, ASuccessReplacesTheConnectionAndRepliesItsRecord) {
  // Makes the demo connection current first, so the check below shows the new record replacing it.
  ok("connect_demo");
  const auto connected = sign_in(request("dc1.corp", "ldaps", "explicitCredentials", "", "alice", "pw"), recording());
  ASSERT_TRUE(connected.has_value());
  EXPECT_EQ(connected->server, "dc1.corp");
  // The status reply must equal the record's own JSON text, parsed back.
  EXPECT_EQ(ok("connection_status"), json::parse(core::model::dump_json(to_json(*connected)).value()));
}

TEST_F(SignInTest, AFailedConnectLeavesTheDemoConnectionCurrent) {
  const json demo = ok("connect_demo");
  // The connector fails after recording. The error reaches the caller unchanged, and the demo
  // status stays as it was.
  const auto connected = sign_in(request("dc1.corp", "startTls", "explicitCredentials", "", "alice", "pw"),
                                 recording(CoreError::authentication("Invalid username or password")));
  ASSERT_FALSE(connected.has_value());
  EXPECT_EQ(connected.error(), CoreError::authentication("Invalid username or password"));
  EXPECT_EQ(ok("connection_status"), demo);
}

// Every text of the arguments, the password first, is zeroed in its own buffer before the call
// is answered, whatever the outcome; no answer quotes the password.
TEST_F(SignInTest, TheArgumentsAreWipedOnEveryPath) {
  // Passes every check. Only the variations below make it fail; the port 1 variant fails at the
  // connect step.
  const json good = request("127.0.0.1", "startTls", "explicitCredentials", "", "alice", kPassword);
  auto with = [](json r, const char* key, json value) {
    r[key] = std::move(value);
    return r;
  };
  struct Case {
    json args;
    std::string password_at;  // JSON pointer to the password text
    bool shell_rejection;     // a plain text rather than a command error
  };
  // Array requests are positional, with the password at index 6. The nine-element array and the
  // one with a text second cannot be read. The eight-element one with an empty user reaches the
  // command's username check.
  const std::vector<Case> cases{
      // The shell's rejections of a request that cannot be read.
      {{{"request", with(good, "port", "389")}}, "/request/password", true},
      {{{"request", with(good, "transport", "LDAPS")}}, "/request/password", true},
      {{{"request", [&] { json r = good; r.erase("domain"); return r; }()}}, "/request/password", true},
      {{{"request", json::array({"s", nullptr, "ldaps", "explicitCredentials", "d", "u", kPassword, nullptr, 1})}},
       "/request/6", true},
      {{{"request", json::array({"s", "x", "ldaps", "explicitCredentials", "d", "u", kPassword, nullptr})}},
       "/request/6", true},
      {{{"password", kPassword}}, "/password", true},
      // The command's own checks.
      {{{"request", with(good, "server", "ldap://127.0.0.1")}}, "/request/password", false},
      {{{"request", with(good, "transport", "kerberosSealed")}}, "/request/password", false},
      {{{"request", with(good, "username", " ")}}, "/request/password", false},
      {{{"request", with(with(good, "authMethod", "integratedWindows"), "server", "")}}, "/request/password", false},
      {{{"request", json::array({"dc1", nullptr, "ldaps", "explicitCredentials", "d", "", kPassword, nullptr})}},
       "/request/6", false},
      // The connect step's failure: nothing listens on that port.
      {{{"request", with(good, "port", 1)}}, "/request/password", false},
  };
  // Runs the command as the shell does, so wiping is checked at the level of the call's arguments,
  // not of sign_in.
  const app::CommandEntry* entry = app::find_command("connect_directory");
  ASSERT_NE(entry, nullptr);
  for (const Case& c : cases) {
    // Works on a copy so that c.args still prints intact in failure messages. `password` refers
    // into the copy.
    json args = c.args;
    std::string& password = args.at(json::json_pointer(c.password_at)).get_ref<std::string&>();
    // Address and capacity are taken before the call, to prove afterwards that the same allocation
    // was zeroed in place rather than replaced.
    const char* buffer = password.data();
    const std::size_t capacity = password.capacity();

    std::optional<std::pair<bool, std::string>> answer;
    // The responder keeps the answer, so the checks can run after run_command returns.
    shell::Responder responder([&](bool answered_ok, std::string text) { answer.emplace(answered_ok, std::move(text)); });
    app::run_command(*entry, state(), host, args, false, responder);

    ASSERT_TRUE(answer.has_value()) << c.args.dump();
    EXPECT_FALSE(answer->first) << c.args.dump();
    // A shell rejection answers with a bare JSON string; a command error answers with an object.
    EXPECT_EQ(json::parse(answer->second).is_string(), c.shell_rejection) << answer->second;
    EXPECT_EQ(answer->second.find(kPassword), std::string::npos) << answer->second;
    // The same buffer, still owned by the argument, all zeros.
    ASSERT_EQ(password.data(), buffer) << c.args.dump();
    EXPECT_TRUE(password.empty());
    // Checks the whole capacity, not just the old length, for any leftover byte.
    EXPECT_EQ(std::string_view(buffer, capacity).find_first_not_of('\0'), std::string_view::npos) << c.args.dump();
    // Flattening reaches every nested text, server and username included, and each must be empty.
    const json flat = args.flatten();
    for (const auto& [pointer, value] : flat.items()) {
      EXPECT_TRUE(!value.is_string() || value.get_ref<const std::string&>().empty()) << pointer;
    }
  }
  // No case, not even the one that reached the connect step, left a connection.
  EXPECT_EQ(ok("connection_status"), nullptr);
}

}  // namespace
}  // namespace vexa
