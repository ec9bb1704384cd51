// LdapDirectory's operations against the real test slapd: the paged user read, value reads, the
// outcomes of modifications as the server gives them, time limits, close and a lost connection.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "core/ad/ldap/ldap_directory.hpp"
#include "support/directory_servers.hpp"

namespace vexa::core::ad::ldap {
namespace {

using model::Transport;
using test::DirectoryServers;

// Attributes passed to every read_users call in these tests; a user's attributes map holds only
// those of them that have values on that user.
const std::vector<std::string> kAttributes{"department",  "title",        "company",    "division",
                                           "physicalDeliveryOfficeName", "streetAddress", "l",
                                           "st",          "postalCode",   "description", "employeeType",
                                           "departmentNumber"};

std::string users_dn(const DirectoryServers& servers) { return servers.value("USERS_DN"); }
std::string generated_user(const DirectoryServers& servers, int number) {
  // The number is zero-padded to five digits, so 21 gives "CN=User 00021," followed by the users
  // DN, matching the generated entries such as user00012.
  return fmt::format("CN=User {:05},{}", number, users_dn(servers));
}

std::unique_ptr<LdapDirectory> connect_as(const DirectoryServers& servers, const std::string& dn_key,
                                          const std::string& password_key, const TimeLimits& limits = {}) {
  // Binds with explicit credentials over LDAPS on localhost, checking the server against the test
  // CA file, with the given time limits or the defaults.
  auto connected = ldap_connect("localhost", std::nullopt,
                                ExplicitCredentials{servers.value(dn_key),
                                                    model::SecretText(std::string(servers.value(password_key)))},
                                servers.ldaps_port(), Transport::Ldaps, servers.ca_file(), limits);
  // Throwing rather than asserting lets the helper return a value; googletest reports the uncaught
  // exception as a failure of the calling test.
  if (!connected) throw std::runtime_error(connected.error().text());
  return std::move(*connected);
}

std::unique_ptr<LdapDirectory> connect_alice(const DirectoryServers& servers, const TimeLimits& limits = {}) {
  return connect_as(servers, "USER_DN", "USER_PASSWORD", limits);
}

// Gives one comparable string for both outcomes: the formatted error, or the values joined by "|"
// in brackets, so {"100","200"} gives "[100|200]" and no values give "[]".
std::string shown(const Result<std::vector<std::string>>& values) {
  if (!values) return fmt_core_error(values.error());
  return fmt::format("[{}]", fmt::join(*values, "|"));
}

std::string shown(const ModifyOutcome& outcome) {
  // Indexed by the numeric value of the outcome kind, so this order must follow the enumeration's
  // order.
  static constexpr std::string_view kinds[] = {"Conflict", "Failed", "Applied"};
  return fmt::format("{}: {}", kinds[static_cast<int>(outcome.kind())], outcome.message());
}

TEST(LdapDirectory, ReadsEveryUserInPagesOf500) {
  const DirectoryServers& servers = DirectoryServers::shared();
  servers.use_kerberos();
  // Counted in the server's search log, so this text must match the logged form of read_users'
  // search exactly.
  const std::string filter = "scope=2 deref=0 filter=\"(&(?objectCategory=person)(objectClass=user))\"";
  struct Case {
    std::string name;
    Transport transport;
    bool password;
  };
  // The same read runs once over LDAPS with a password bind and once over a Kerberos-sealed
  // connection with no explicit credentials.
  const Case cases[] = {{"LDAPS, password", Transport::Ldaps, true}, {"sealed, Kerberos", Transport::KerberosSealed, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ExplicitCredentials> credentials;
    if (c.password) {
      credentials = ExplicitCredentials{servers.value("USER_DN"), model::SecretText(std::string(servers.value("USER_PASSWORD")))};
    }
    // LDAPS uses its own port; the Kerberos-sealed transport connects to the plain LDAP port.
    auto connected = ldap_connect("localhost", std::nullopt, std::move(credentials),
                                  c.transport == Transport::Ldaps ? servers.ldaps_port() : servers.ldap_port(), c.transport,
                                  servers.ca_file());
    ASSERT_TRUE(connected) << connected.error().text();
    // The shared server's log also holds searches from other tests, so only the difference across
    // this read is checked.
    const std::size_t searches_before = servers.logged_searches(filter);
    const auto users = (*connected)->read_users(kAttributes);
    ASSERT_TRUE(users) << users.error().text();
    EXPECT_EQ(servers.logged_searches(filter) - searches_before, 6u);  // 2,503 users: five full pages and one of 3
    ASSERT_EQ(users->size(), 2503u);
    ASSERT_EQ(servers.user_count(), 2503u);

    // A page boundary that repeated an entry would make the set smaller than the list.
    std::set<std::string> dns;
    for (const model::SnapshotUser& user : *users) dns.insert(user.dn);
    EXPECT_EQ(dns.size(), users->size());
    EXPECT_FALSE(dns.contains("cn=WS01,cn=Computers,dc=corp,dc=example,dc=test"));  // a computer, not a person

    const auto find = [&](const std::string& dn) -> const model::SnapshotUser* {
      for (const model::SnapshotUser& user : *users) {
        if (user.dn == dn) return &user;
      }
      return nullptr;
    };
    const model::SnapshotUser* bob = find("cn=Bob Example,cn=Users,dc=corp,dc=example,dc=test");
    ASSERT_NE(bob, nullptr);
    EXPECT_EQ(bob->display_name, "Bob Example");  // no displayName: the cn
    EXPECT_EQ(bob->account_name, "bob");
    // Of the twelve requested attributes, only these four are set on this user; departmentNumber
    // keeps both of its values in this order.
    const std::map<std::string, std::vector<std::string>> bob_attributes{
        {"department", {"sales"}},
        {"departmentNumber", {"100", "200"}},
        {"physicalDeliveryOfficeName", {"Building 7"}},
        {"title", {"Engineer"}},
    };
    EXPECT_EQ(bob->attributes, bob_attributes);
    // A generated user checks the same mapping on an entry from the bulk data: the display name
    // falls back to the cn and the account name is user plus the padded number.
    const model::SnapshotUser* generated = find("cn=User 00012,cn=Users,dc=corp,dc=example,dc=test");
    ASSERT_NE(generated, nullptr);
    EXPECT_EQ(generated->display_name, "User 00012");
    EXPECT_EQ(generated->account_name, "user00012");
  }
}

TEST(LdapDirectory, ReadsTheValuesOfOneAttribute) {
  const DirectoryServers& servers = DirectoryServers::shared();
  const auto directory = connect_alice(servers);
  const std::string alice = servers.value("USER_DN");
  const std::string bob = servers.value("OTHER_USER_DN");
  const std::string nobody = "CN=Nobody," + users_dn(servers);
  struct Case {
    std::string dn, attribute, expected;
  };
  // Attribute names match without regard to case, an unset attribute gives an empty list rather
  // than an error, a missing object is "Not found", and a malformed DN carries the server's result
  // code 34.
  const Case cases[] = {
      {alice, "department", "[Sales]"},
      {alice, "DEPARTMENT", "[Sales]"},
      {bob, "departmentNumber", "[100|200]"},
      {alice, "departmentNumber", "[]"},
      {nobody, "department", "Not found: object " + nobody},
      {"not a DN", "department", "Directory error: LDAP result code 34: invalid DN"},
  };
  for (const Case& c : cases) EXPECT_EQ(shown(directory->read_values(c.dn, c.attribute)), c.expected) << c.dn;
}

TEST(LdapDirectory, ClassifiesTheOutcomesOfModifications) {
  const DirectoryServers& servers = DirectoryServers::shared();
  const auto alice = connect_alice(servers);
  const auto reader = connect_as(servers, "READER_DN", "READER_PASSWORD");
  const std::string bob = servers.value("OTHER_USER_DN");
  const std::string nobody = "CN=Nobody," + users_dn(servers);
  // The replace case must remove the exact current value, so it is read first and must be the only
  // one.
  const std::string applied_user = generated_user(servers, 21);
  const auto current = alice->read_values(applied_user, "department");
  ASSERT_TRUE(current && current->size() == 1);
  const std::string department = current->front();
  // Kept to show afterwards that the refused modification left user 22's values as they were.
  const auto conflict_values = alice->read_values(generated_user(servers, 22), "department");
  ASSERT_TRUE(conflict_values);
  struct Case {
    std::string name;
    LdapDirectory* directory;
    std::string dn, attribute;
    std::optional<std::string> remove, add;
    std::string outcome, values_after;
  };
  // Cases run in array order on the same directory: "remove only" removes the title that "add
  // only" just put on user 23. The number in each name is the server's result code; 16 and 20
  // become Conflict, the rest Failed.
  const Case cases[] = {
      {"replace", alice.get(), applied_user, "department", department, "Sales EMEA", "Applied: ", "[Sales EMEA]"},
      {"add only", alice.get(), generated_user(servers, 23), "title", std::nullopt, "Engineer", "Applied: ", "[Engineer]"},
      {"remove only", alice.get(), generated_user(servers, 23), "title", "Engineer", std::nullopt, "Applied: ", "[]"},
      {"value gone (16)", alice.get(), generated_user(servers, 22), "department", "Nope", "Other",
       "Conflict: The expected value is no longer present (modify/delete: department: no such value)",
       shown(*conflict_values)},
      {"value exists (20)", alice.get(), bob, "departmentNumber", std::nullopt, "100",
       "Conflict: The value already exists (modify/add: departmentNumber: value #0 already exists)", "[100|200]"},
      {"single-valued (19)", alice.get(), generated_user(servers, 24), "department", std::nullopt, "Second",
       "Failed: Constraint violation: attribute 'department' cannot have multiple values", ""},
      {"no object (32)", alice.get(), nobody, "department", std::nullopt, "X", "Failed: The object no longer exists: ", ""},
      {"no rights (50)", reader.get(), generated_user(servers, 25), "title", std::nullopt, "X",
       "Failed: Insufficient access rights: ", "[]"},
      {"other code (17)", alice.get(), generated_user(servers, 26), "nonsenseAttribute", std::nullopt, "X",
       "Failed: LDAP result code 17: nonsenseAttribute: attribute type undefined", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The views point into the Case's own strings, which outlive the modify call within this
    // iteration.
    const std::optional<std::string_view> remove = c.remove ? std::optional<std::string_view>(*c.remove) : std::nullopt;
    const std::optional<std::string_view> add = c.add ? std::optional<std::string_view>(*c.add) : std::nullopt;
    EXPECT_EQ(shown(c.directory->modify(c.dn, c.attribute, remove, add)), c.outcome);
    // An empty expectation means the values are not read back, as for the missing object, where
    // there is nothing to read.
    if (!c.values_after.empty()) {
      EXPECT_EQ(shown(alice->read_values(c.dn, c.attribute)), c.values_after);
    }
  }
}

TEST(LdapDirectory, AChangeBySomeoneElseMeanwhileIsAConflict) {
  const DirectoryServers& servers = DirectoryServers::shared();
  const auto directory = connect_alice(servers);
  const std::string user = generated_user(servers, 27);
  const auto before = directory->read_values(user, "department");
  ASSERT_TRUE(before && before->size() == 1);
  // Another client changes the value through the server between this client's read and its modify.
  servers.ldapmodify(fmt::format("dn: {}\nchangetype: modify\nreplace: department\ndepartment: Changed elsewhere\n", user));
  // The removal names the value read before, which is gone, so the whole modification is refused
  // as a conflict and the other client's value stays.
  EXPECT_EQ(shown(directory->modify(user, "department", before->front(), std::string_view("Normalised"))),
            "Conflict: The expected value is no longer present (modify/delete: department: no such value)");
  EXPECT_EQ(shown(directory->read_values(user, "department")), "[Changed elsewhere]");
}

TEST(LdapDirectory, RunsOperationsFromSeveralThreadsOnOneConnection) {
  const DirectoryServers& servers = DirectoryServers::shared();
  const auto directory = connect_alice(servers);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  // One thread runs the paged read of all 2503 users while six others read single values on the
  // same connection.
  threads.emplace_back([&] {
    const auto users = directory->read_users(kAttributes);
    if (!users || users->size() != 2503u) ++wrong;
  });
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        // Each thread gets its own fifteen users: thread 0 reads 100 to 114 and thread 5 reads 175
        // to 189, so no two threads ask for the same entry.
        const int number = 100 + t * 15 + i;
        const auto values = directory->read_values(generated_user(servers, number), "sAMAccountName");
        // Any failure or wrong value is counted rather than asserted, so the check stays on the
        // main thread after every join.
        if (shown(values) != fmt::format("[user{:05}]", number)) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(LdapDirectory, FailsEveryOperationAfterClose) {
  const DirectoryServers& servers = DirectoryServers::shared();
  const auto directory = connect_alice(servers);
  // Recorded to show that closing does not change what the directory reports as its connection.
  const Connection before = directory->connection();
  directory->close();
  // Every kind of request fails with this same text; value and user reads call it "Directory
  // error", a modification "Failed".
  const std::string closed = "op send error: the connection was closed";
  EXPECT_EQ(shown(directory->read_values(servers.value("USER_DN"), "department")), "Directory error: " + closed);
  EXPECT_EQ(shown(directory->modify(servers.value("USER_DN"), "title", std::nullopt, std::string_view("X"))),
            "Failed: " + closed);
  const auto users = directory->read_users(kAttributes);
  ASSERT_FALSE(users);
  EXPECT_EQ(fmt_core_error(users.error()), "Directory error: " + closed);
  EXPECT_EQ(directory->connection(), before);
}

// Each kind of request waits for its own limit when the server stops answering; the one that runs
// out of time ends its connection, so that every later request fails at once and says why, and
// none is sent on that connection again when the server answers once more.
TEST(LdapDirectory, ARequestThatRunsOutOfTimeEndsTheConnection) {
  const DirectoryServers& servers = DirectoryServers::shared();
  // Short limits for single requests and for each page, so a paused server makes each kind run out
  // of time quickly.
  TimeLimits limits;
  limits.request = std::chrono::milliseconds(300);
  limits.page = std::chrono::milliseconds(300);
  const std::string alice = servers.value("USER_DN");
  struct Request {
    std::string name;
    std::function<std::string(LdapDirectory&)> run;
    std::string timed_out, after;
  };
  // Differs from the text after a plain close, so a caller can tell that a timeout ended the
  // connection.
  const std::string ended = "op send error: the connection was closed after a request timed out";
  const Request requests[] = {
      {"value read", [&](LdapDirectory& d) { return shown(d.read_values(alice, "department")); },
       "Directory error: timeout: deadline has elapsed", "Directory error: " + ended},
      {"modify",
       [&](LdapDirectory& d) {
         return shown(d.modify(generated_user(servers, 28), "title", std::nullopt, std::string_view("Paused")));
       },
       "Failed: timeout: deadline has elapsed", "Failed: " + ended},
      {"user read",
       [&](LdapDirectory& d) {
         const auto users = d.read_users(kAttributes);
         return users ? fmt::format("{} users", users->size()) : fmt_core_error(users.error());
       },
       "Directory error: timeout: deadline has elapsed", "Directory error: " + ended},
  };
  // One connection per request kind, so each kind's first request meets its own timeout on a
  // connection that is still open.
  std::vector<std::unique_ptr<LdapDirectory>> directories;
  for (std::size_t i = 0; i < std::size(requests); ++i) directories.push_back(connect_alice(servers, limits));
  const Connection before = directories[0]->connection();

  // While this object holds the server paused, requests get no answer until resume is called.
  test::PausedSlapd paused(servers);
  for (std::size_t i = 0; i < std::size(requests); ++i) {
    SCOPED_TRACE(requests[i].name);
    // The first request on connection i runs out of time; then every kind on that connection fails
    // at once with the ended text, without waiting for its limit again.
    EXPECT_EQ(requests[i].run(*directories[i]), requests[i].timed_out);
    for (const Request& later : requests) EXPECT_EQ(later.run(*directories[i]), later.after) << later.name;
  }
  paused.resume();
  // With the server answering again, connection 0 still fails every request: nothing is resent and
  // no new connection is opened.
  for (const Request& later : requests) EXPECT_EQ(later.run(*directories[0]), later.after) << later.name;
  EXPECT_EQ(directories[0]->connection(), before);
  // A close afterwards changes nothing; the connect of a new provider works.
  directories[0]->close();
  // The ended text survives the close instead of turning into the plain closed text.
  EXPECT_EQ(requests[0].run(*directories[0]), requests[0].after);
  // A fresh connect with the same limits reads normally once the server answers.
  EXPECT_EQ(shown(connect_alice(servers, limits)->read_values(alice, "department")), "[Sales]");
}

// A connection that the server ends (slapd stopped, or killed with SIGKILL) is lost: the provider
// knows it without a request (the socket shows the end) and says why, and every request fails at
// once and says so; the provider opens no new, unbound connection by itself when slapd is back. A
// modification that a live server refuses leaves the connection as it is.
TEST(LdapDirectory, AConnectionThatTheServerEndsIsLostAndStaysLost) {
  // Uses its own server instance with no generated users instead of the shared one, since slapd is
  // stopped, killed and started again here.
  DirectoryServers servers(DirectoryServers::Options{.generated_users = 0});
  const std::string alice = servers.value("USER_DN");
  struct Request {
    std::string name;
    std::function<std::string(LdapDirectory&)> run;
    std::string prefix;  // of the failure that finds the connection gone
  };
  const Request requests[] = {
      {"value read", [&](LdapDirectory& d) { return shown(d.read_values(alice, "department")); }, "Directory error: "},
      {"modify", [&](LdapDirectory& d) { return shown(d.modify(alice, "title", std::nullopt, std::string_view("X"))); },
       "Failed: "},
      {"user read",
       [&](LdapDirectory& d) {
         const auto users = d.read_users(kAttributes);
         return users ? fmt::format("{} users", users->size()) : fmt_core_error(users.error());
       },
       "Directory error: "},
  };
  // The reason given for the loss, which every request kind also reports after its own prefix.
  const std::string ended = "op send error: the server closed the connection";
  struct Ending {
    std::string name;
    std::function<void()> end;
  };
  // Both a clean stop and a SIGKILL must lead to the same loss text.
  const Ending endings[] = {{"slapd stopped", [&] { servers.stop_slapd(); }},
                            {"slapd killed", [&] { servers.kill_slapd(); }}};
  for (const Ending& ending : endings) {
    SCOPED_TRACE(ending.name);
    std::vector<std::unique_ptr<LdapDirectory>> directories;
    // Each round opens three new connections, one per request kind, since those from the previous
    // round stay lost.
    for (std::size_t i = 0; i < std::size(requests); ++i) directories.push_back(connect_alice(servers));
    // Refused by the server, which still answers: not lost.
    EXPECT_EQ(shown(directories[0]->modify(alice, "department", std::string_view("Not there"), std::nullopt)),
              "Conflict: The expected value is no longer present (modify/delete: department: no such value)");
    EXPECT_EQ(directories[0]->lost(), std::nullopt);
    ASSERT_EQ(shown(directories[0]->read_values(alice, "department")), "[Sales]");

    ending.end();
    for (std::size_t i = 0; i < std::size(requests); ++i) {
      SCOPED_TRACE(requests[i].name);
      // The server's end reaches the socket a moment after the server has gone.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!directories[i]->lost() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      // lost() reports the reason without any request having been sent after the server went away.
      EXPECT_EQ(directories[i]->lost(), std::optional<std::string>("the server closed the connection"));
      for (const Request& later : requests) EXPECT_EQ(later.run(*directories[i]), later.prefix + ended) << later.name;
    }
    // The restarted server serves the next round and the fresh connect below, but the old
    // connections stay lost.
    servers.start_slapd();
    for (const Request& later : requests) EXPECT_EQ(later.run(*directories[0]), later.prefix + ended) << later.name;
    // A close afterwards does not make it a connection that was merely closed.
    directories[0]->close();
    EXPECT_EQ(directories[0]->lost(), std::optional<std::string>("the server closed the connection"));
    // A new connect to the restarted server reads normally.
    EXPECT_EQ(shown(connect_alice(servers)->read_values(alice, "department")), "[Sales]");  // a new connect works
  }
}

}  // namespace
}  // namespace vexa::core::ad::ldap
