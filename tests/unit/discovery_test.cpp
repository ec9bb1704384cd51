// Domain discovery: the algorithm over a source of our own, the host's pieces (host names, SRV
// choice, the user from the environment), SRV lookups through the real resolver against a DNS
// responder on loopback, the record's JSON and the command.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <new>
#include <stdexcept>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <krb5.h>

#include "app/commands/sign_in.hpp"
#include "core/auth/discovery.hpp"
#include "core/auth/dns_resolver.hpp"
#include "core/auth/host_discovery.hpp"
#include "core/model/json_text.hpp"
#include "support/app_fixture.hpp"
#include "support/temp_dir.hpp"

namespace vexa::core::auth {
namespace {

using nlohmann::json;

// A scripted discovery source. The user and domain are returned as set. Each controller query
// appends its flags to asked and answers from answers, or with nothing when the flags have no
// entry. asked is mutable because the interface's query method is const.
class FakeSource final : public DiscoverySource {
 public:
  std::optional<std::string> user;
  std::optional<std::string> domain;
  std::map<std::uint32_t, DomainControllerInfo> answers;  // by flags
  mutable std::vector<std::uint32_t> asked;

  std::optional<std::string> current_user() const override { return user; }
  std::optional<std::string> dns_domain() const override { return domain; }
  std::optional<DomainControllerInfo> query_domain_controller(std::uint32_t flags) const override {
    asked.push_back(flags);
    const auto it = answers.find(flags);
    if (it == answers.end()) return std::nullopt;
    return it->second;
  }
};

// Serializes with dump_json and then value(), which throws if serialization fails. The comparisons
// are therefore on exact JSON text, including key order.
std::string written(const Environment& environment) { return model::dump_json(to_json(environment)).value(); }

// The two flag values the discovery passes to query_domain_controller. The cases show the first
// lookup supplying the controller and the second supplying the flat domain name.
constexpr std::uint32_t kDnsLookup = 0x40000010;
constexpr std::uint32_t kFlatLookup = 0x80000010;

// Each case builds a fresh FakeSource and compares both the written record and the flags that were
// queried. A missing or empty DNS domain means the machine is not joined, and no controller is
// asked for. A joined machine always makes both lookups, even when the first finds nothing.
TEST(Discovery, TheRecordFromTheSource) {
  const std::string not_joined =
      R"("notes":["This device does not appear to be joined to an Active Directory domain. Enter the domain controller manually."]})";
  const std::string no_controller = R"("notes":["No domain controller could be located (offline or VPN not connected?)."]})";
  struct Case {
    std::optional<std::string> user;
    std::optional<std::string> domain;
    std::map<std::uint32_t, DomainControllerInfo> answers;
    std::string json;
    std::vector<std::uint32_t> asked;
  };
  const std::vector<Case> cases{
      // A workgroup machine: no lookup at all.
      {"alice", std::nullopt, {{kDnsLookup, {"\\\\dc1", "x"}}},
       R"({"domainJoined":false,"dnsDomain":null,"netbiosDomain":null,"domainController":null,)"
       R"("currentWindowsUser":"alice","integratedAuthAvailable":true,)" + not_joined, {}},
      {std::nullopt, "", {}, R"({"domainJoined":false,"dnsDomain":null,"netbiosDomain":null,"domainController":null,)"
       R"("currentWindowsUser":null,"integratedAuthAvailable":true,)" + not_joined, {}},
      // Joined: the controller from the first lookup (backslashes gone, its domain dropped), the
      // flat name from the second (its controller dropped).
      {"CORP\\alice", "corp.example.test",
       {{kDnsLookup, {"\\\\dc1.corp.example.test", "corp.example.test"}}, {kFlatLookup, {"\\\\DC1", "CORP"}}},
       R"({"domainJoined":true,"dnsDomain":"corp.example.test","netbiosDomain":"CORP",)"
       R"("domainController":"dc1.corp.example.test","currentWindowsUser":"CORP\\alice","integratedAuthAvailable":true,"notes":[]})",
       {kDnsLookup, kFlatLookup}},
      {"alice", "corp.example.test", {{kDnsLookup, {"dc1.corp.example.test", "corp.example.test"}}},
       R"({"domainJoined":true,"dnsDomain":"corp.example.test","netbiosDomain":null,)"
       R"("domainController":"dc1.corp.example.test","currentWindowsUser":"alice","integratedAuthAvailable":true,"notes":[]})",
       {kDnsLookup, kFlatLookup}},
      // Offline: one note; the flat name only when the second lookup finds a controller.
      {"alice", "corp.example.test", {},
       R"({"domainJoined":true,"dnsDomain":"corp.example.test","netbiosDomain":null,"domainController":null,)"
       R"("currentWindowsUser":"alice","integratedAuthAvailable":true,)" + no_controller, {kDnsLookup, kFlatLookup}},
      {"alice", "corp.example.test", {{kFlatLookup, {"\\\\DC1", "CORP"}}},
       R"({"domainJoined":true,"dnsDomain":"corp.example.test","netbiosDomain":"CORP","domainController":null,)"
       R"("currentWindowsUser":"alice","integratedAuthAvailable":true,)" + no_controller, {kDnsLookup, kFlatLookup}},
  };
  for (const Case& c : cases) {
    FakeSource source;
    source.user = c.user;
    source.domain = c.domain;
    source.answers = c.answers;
    EXPECT_EQ(written(discover_domain_environment(source)), c.json);
    EXPECT_EQ(source.asked, c.asked);
  }
}

// Only leading backslashes are stripped. An embedded backslash stays, a name made only of
// backslashes becomes empty, and the reported domain passes through unchanged.
TEST(Discovery, LeadingBackslashesLeaveTheControllerName) {
  const std::map<std::string, std::string> cases{
      {"\\\\dc1.corp", "dc1.corp"}, {"\\dc1", "dc1"}, {"dc1", "dc1"}, {"\\\\\\", ""}, {"dc\\1", "dc\\1"}};
  for (const auto& [reported, name] : cases) {
    FakeSource source;
    source.answers[kDnsLookup] = {reported, "d"};
    EXPECT_EQ(locate_domain_controller(source, kDnsLookup), (DomainControllerInfo{name, "d"})) << reported;
  }
}

// The domain is everything after the first dot, with a trailing dot dropped and case kept. There
// is no domain when the name has no dot, nothing follows the dot, the final label is "localdomain"
// in any case, or the bytes are not valid UTF-8. "localdomain" elsewhere in the name is kept.
TEST(HostDiscovery, DomainOfAHostName) {
  const std::map<std::string, std::optional<std::string>> cases{
      {"ws1.corp.example.test", "corp.example.test"},
      {"ws1.corp.example.test.", "corp.example.test"},
      {"ws1.Corp.Example", "Corp.Example"},
      {"ws1", std::nullopt},
      {"ws1.", std::nullopt},
      {"localhost.localdomain", std::nullopt},
      {"box.LocalDomain", std::nullopt},
      {"box.localdomain.example", "localdomain.example"},
      {"ws1.\xff\xfe", std::nullopt},
  };
  for (const auto& [host, domain] : cases) EXPECT_EQ(domain_of_host_name(host), domain) << host;
}

// The lowest priority wins, then the highest weight, with the first listed record winning a tie.
// Records with an empty target are skipped, so a lone root target yields nothing, while in the
// last case "x" is chosen despite its worse priority.
TEST(HostDiscovery, PreferredSrvRecord) {
  using Records = std::vector<SrvRecord>;
  struct Case {
    Records records;
    std::optional<std::string> target;
  };
  const std::vector<Case> cases{
      {{}, std::nullopt},
      {{{0, 0, 389, ""}}, std::nullopt},  // "." : the service is not offered
      {{{10, 0, 389, "b"}, {5, 0, 389, "a"}}, "a"},
      {{{0, 10, 389, "a"}, {0, 60, 389, "b"}, {0, 60, 389, "c"}}, "b"},
      {{{0, 100, 389, ""}, {1, 0, 389, "x"}}, "x"},
  };
  for (const Case& c : cases) {
    const auto best = preferred_srv_record(c.records);
    EXPECT_EQ(best ? std::optional(best->target) : std::nullopt, c.target);
  }
}

// Sets or removes environment variables for one test and puts the old values back.
class ScopedEnvironment {
 public:
  // Saves a variable's value only before its first change, so repeated set calls on one name still
  // restore the original. A nullopt value unsets the variable.
  void set(const char* name, std::optional<std::string> value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Restores every variable that was touched, unsetting those that had no value before.
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  // Maps each touched name to its value before the first set; nullopt means the variable was
  // unset.
  std::map<std::string, std::optional<std::string>> saved_;
};

// USER wins when it holds a usable name, then LOGNAME, then the password-database entry for the
// real user id. An empty value, or one that is not valid UTF-8 such as "\xff", is skipped like a
// missing one.
TEST(HostDiscovery, TheUserFromTheEnvironmentElseThePasswordDatabase) {
  const passwd* entry = ::getpwuid(::getuid());
  ASSERT_NE(entry, nullptr);
  const std::string account = entry->pw_name;
  struct Case {
    std::optional<std::string> user;
    std::optional<std::string> logname;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"alice", "bob", "alice"},
      {"CORP\\alice", std::nullopt, "CORP\\alice"},
      {std::nullopt, "bob", "bob"},
      {"", "bob", "bob"},
      {"\xff", "bob", "bob"},
      {std::nullopt, std::nullopt, account},
      {"", "", account},
  };
  for (const Case& c : cases) {
    ScopedEnvironment environment;
    environment.set("USER", c.user);
    environment.set("LOGNAME", c.logname);
    EXPECT_EQ(current_user_name(), c.expected);
  }
}

// A credential cache file written through the Kerberos library, as kinit leaves one: its default
// principal and the tickets given, each ending `ends_in` seconds from now (negative: expired).
struct CacheTicket {
  // The service principal the ticket is issued for.
  std::string server;
  // Seconds relative to now; negative values give an already expired ticket.
  long ends_in;
};

// krb5_cc_initialize empties the cache and sets its default principal. Each ticket starts two
// hours back and ends at its offset, with a zero AES key and placeholder ticket bytes. A failed
// ASSERT here returns only from this function, not from the test.
void write_credential_cache(const std::filesystem::path& file, const std::string& principal,
                            const std::vector<CacheTicket>& tickets, bool with_config_entry) {
  krb5_context context = nullptr;
  ASSERT_EQ(krb5_init_context(&context), 0);
  krb5_ccache cache = nullptr;
  ASSERT_EQ(krb5_cc_resolve(context, ("FILE:" + file.string()).c_str(), &cache), 0);
  krb5_principal client = nullptr;
  ASSERT_EQ(krb5_parse_name(context, principal.c_str(), &client), 0);
  ASSERT_EQ(krb5_cc_initialize(context, cache, client), 0);
  krb5_timestamp now = 0;
  ASSERT_EQ(krb5_timeofday(context, &now), 0);
  for (const CacheTicket& ticket : tickets) {
    krb5_creds creds{};
    ASSERT_EQ(krb5_copy_principal(context, client, &creds.client), 0);
    ASSERT_EQ(krb5_parse_name(context, ticket.server.c_str(), &creds.server), 0);
    creds.times.authtime = now - 7200;
    creds.times.starttime = now - 7200;
    creds.times.endtime = static_cast<krb5_timestamp>(now + ticket.ends_in);
    creds.keyblock.enctype = ENCTYPE_AES256_CTS_HMAC_SHA1_96;
    char key[32] = {};
    creds.keyblock.length = sizeof key;
    creds.keyblock.contents = reinterpret_cast<krb5_octet*>(key);
    char ticket_bytes[] = "ticket";
    creds.ticket.length = sizeof ticket_bytes - 1;
    creds.ticket.data = ticket_bytes;
    ASSERT_EQ(krb5_cc_store_cred(context, cache, &creds), 0);
    // Only the two principals were allocated by the library. The key and ticket point at local
    // arrays, so freeing the whole credential would free stack memory.
    krb5_free_principal(context, creds.client);
    krb5_free_principal(context, creds.server);
  }
  if (with_config_entry) {
    char value[] = "yes";
    krb5_data data{KV5M_DATA, sizeof value - 1, value};
    // A null principal makes this a cache-wide configuration entry. The case "a configuration
    // entry only" shows that such an entry alone does not count as a live ticket.
    ASSERT_EQ(krb5_cc_set_config(context, cache, nullptr, "refresh_time", &data), 0);
  }
  krb5_free_principal(context, client);
  krb5_cc_close(context, cache);
  krb5_free_context(context);
}

// The signed-in user is the account that the integrated sign-in writes as: the default principal
// of the user's credential cache while it holds a live ticket, whoever the process runs as; the
// user of the process only where there is no such ticket.
TEST(HostDiscovery, TheUserIsTheCredentialCachesPrincipalWhileItHoldsALiveTicket) {
  // USER is fixed to "bob", so "bob" marks the fallback. Any live ticket is enough, even a service
  // ticket beside an expired ticket-granting ticket. Only expired tickets, no tickets, a lone
  // configuration entry or a missing cache file all fall back.
  const std::string tgt = "krbtgt/CORP.EXAMPLE.TEST@CORP.EXAMPLE.TEST";
  const std::string service = "ldap/dc1.corp.example.test@CORP.EXAMPLE.TEST";
  struct Case {
    const char* name;
    std::optional<std::string> principal;  // none: no cache file at all
    std::vector<CacheTicket> tickets;
    bool config_entry;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"a live ticket", "alice@CORP.EXAMPLE.TEST", {{tgt, 3600}}, false, "alice@CORP.EXAMPLE.TEST"},
      {"an instance", "alice/admin@CORP.EXAMPLE.TEST", {{tgt, 3600}}, false, "alice/admin@CORP.EXAMPLE.TEST"},
      {"an expired ticket-granting ticket beside a live service ticket", "alice@CORP.EXAMPLE.TEST",
       {{tgt, -60}, {service, 600}}, true, "alice@CORP.EXAMPLE.TEST"},
      {"expired tickets only", "alice@CORP.EXAMPLE.TEST", {{tgt, -60}, {service, -1}}, false, "bob"},
      {"a principal without tickets", "alice@CORP.EXAMPLE.TEST", {}, false, "bob"},
      {"a configuration entry only", "alice@CORP.EXAMPLE.TEST", {}, true, "bob"},
      {"no cache", std::nullopt, {}, false, "bob"},
  };
  const SystemDnsResolver resolver;
  for (const Case& c : cases) {
    // Each case gets its own folder with a krb5.conf that names a default realm. KRB5_CONFIG and
    // KRB5CCNAME point the library at this folder instead of the host's configuration and cache.
    const test::TempDir folder;
    { std::ofstream(folder / "krb5.conf") << "[libdefaults]\n  default_realm = CORP.EXAMPLE.TEST\n"; }
    const std::filesystem::path file = folder / "ccache";
    if (c.principal) write_credential_cache(file, *c.principal, c.tickets, c.config_entry);
    ScopedEnvironment environment;
    environment.set("KRB5_CONFIG", (folder / "krb5.conf").string());
    environment.set("KRB5CCNAME", "FILE:" + file.string());
    environment.set("USER", "bob");
    EXPECT_EQ(HostDiscoverySource(resolver).current_user(), c.expected) << c.name;
  }
}

// A DNS server on a loopback UDP port that answers SRV queries from a table and every other
// name with "no such name". It stops when it receives a one-byte datagram.
class LoopbackDns {
 public:
  explicit LoopbackDns(std::map<std::string, std::vector<SrvRecord>> zone) : zone_(std::move(zone)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackDns() { stop(); }
  // Stops the server and waits for it.
  void stop() {
    // Returns early once the thread has been joined, so an explicit stop() followed by the
    // destructor is harmless. The one-byte datagram wakes the blocked recvfrom, and the socket is
    // closed only after the join.
    if (!thread_.joinable()) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port_);
    const int client = ::socket(AF_INET, SOCK_DGRAM, 0);
    const char stop = 0;
    ::sendto(client, &stop, 1, 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::close(client);
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  // The names asked for, in order; read after stop().
  const std::vector<std::string>& queries() const { return queries_; }

 private:
  // Handles one datagram at a time. A receive of one byte or less, including -1 on error, ends the
  // loop; real queries carry a 12-byte header and never stop it.
  void serve() {
    for (;;) {
      unsigned char query[512];
      sockaddr_in peer{};
      socklen_t peer_length = sizeof peer;
      const ssize_t n = ::recvfrom(fd_, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&peer), &peer_length);
      if (n <= 1) return;
      std::vector<unsigned char> reply = answer(query, static_cast<std::size_t>(n));
      ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&peer), peer_length);
    }
  }

  // Appends 16 bits big-endian: 0x8583 becomes the bytes 0x85, 0x83.
  static void put16(std::vector<unsigned char>& out, unsigned value) {
    out.push_back(static_cast<unsigned char>(value >> 8));
    out.push_back(static_cast<unsigned char>(value & 0xff));
  }

  // Reads only the first question, expects uncompressed labels and logs each name asked. The reply
  // copies the query's id and question. A known name asked with type 33 (SRV) gets one answer per
  // record; anything else gets none.
  std::vector<unsigned char> answer(const unsigned char* query, std::size_t length) {
    // The question: labels from offset 12, then type and class.
    std::string name;
    std::size_t at = 12;
    // Each label is a length byte followed by that many bytes, and a zero byte ends the name. at
    // then points at that zero byte, so the type sits at at+1 and at+2 and the class follows it.
    while (at < length && query[at] != 0) {
      const std::size_t label = query[at];
      if (!name.empty()) name += '.';
      name.append(reinterpret_cast<const char*>(query + at + 1), label);
      at += label + 1;
    }
    const std::size_t question_end = at + 5;  // the root label, type and class
    const unsigned type = (static_cast<unsigned>(query[at + 1]) << 8) | query[at + 2];
    queries_.push_back(name);

    const auto found = zone_.find(name);
    const bool known = found != zone_.end() && type == 33;
    std::vector<unsigned char> out(query, query + 2);  // the query's id
    put16(out, known ? 0x8580 : 0x8583);                // a response, authoritative; no error or no such name
    // One question, the answer count, and no authority or additional records.
    put16(out, 1);
    put16(out, known ? static_cast<unsigned>(found->second.size()) : 0);
    put16(out, 0);
    put16(out, 0);
    // Echoes the question section unchanged from the query.
    out.insert(out.end(), query + 12, query + question_end);
    if (!known) return out;
    for (const SrvRecord& record : found->second) {
      put16(out, 0xc00c);  // the owner: the question's name
      // Type 33 (SRV), class 1, then a 32-bit TTL written as two halves, 0 and 600, giving 600
      // seconds.
      put16(out, 33);
      put16(out, 1);
      put16(out, 0);
      put16(out, 600);
      // Encodes the target as labels: "dc1.corp" becomes 3 "dc1" 4 "corp" 0. An empty target
      // yields just the zero byte, which is the root.
      std::vector<unsigned char> target;
      std::size_t start = 0;
      while (start < record.target.size()) {
        std::size_t dot = record.target.find('.', start);
        if (dot == std::string::npos) dot = record.target.size();
        target.push_back(static_cast<unsigned char>(dot - start));
        target.insert(target.end(), record.target.begin() + static_cast<std::ptrdiff_t>(start),
                      record.target.begin() + static_cast<std::ptrdiff_t>(dot));
        start = dot + 1;
      }
      target.push_back(0);
      // The data length counts six bytes for priority, weight and port, plus the encoded target.
      put16(out, static_cast<unsigned>(6 + target.size()));
      put16(out, record.priority);
      put16(out, record.weight);
      put16(out, record.port);
      out.insert(out.end(), target.begin(), target.end());
    }
    return out;
  }

  std::map<std::string, std::vector<SrvRecord>> zone_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::vector<std::string> queries_;
};

// dc9 sits at priority 10; dc1 and dc2 sit at priority 0 with weights 10 and 60. lookup_srv keeps
// wire order, and controller_from_dns picks dc2. The "none" domain answers only with a root
// target, and an unknown name gets "no such name"; both yield no controller. The query log shows
// the corp name asked twice, by lookup_srv and then by controller_from_dns, each under the
// "_ldap._tcp.dc._msdcs." prefix.
TEST(HostDiscovery, ControllerFromSrvRecordsOfALoopbackServer) {
  LoopbackDns dns({
      {"_ldap._tcp.dc._msdcs.corp.example.test",
       {{10, 100, 389, "dc9.corp.example.test"}, {0, 10, 389, "dc1.corp.example.test"}, {0, 60, 389, "dc2.corp.example.test"}}},
      {"_ldap._tcp.dc._msdcs.none.example.test", {{0, 0, 0, ""}}},
  });
  // Sends queries to the loopback server's address and port rather than to the system's configured
  // resolver.
  const SystemDnsResolver resolver("127.0.0.1", dns.port());
  EXPECT_EQ(resolver.lookup_srv("_ldap._tcp.dc._msdcs.corp.example.test"),
            (std::vector<SrvRecord>{{10, 100, 389, "dc9.corp.example.test"},
                                    {0, 10, 389, "dc1.corp.example.test"},
                                    {0, 60, 389, "dc2.corp.example.test"}}));
  struct Case {
    const char* domain;
    std::optional<std::string> controller;
  };
  const Case cases[] = {
      {"corp.example.test", "dc2.corp.example.test"},
      {"none.example.test", std::nullopt},  // the root as target: no controller
      {"elsewhere.example.test", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(controller_from_dns(resolver, c.domain), c.controller) << c.domain;
  // The server thread appends to its query log, so the log is read only after stop() has joined
  // that thread.
  dns.stop();
  EXPECT_EQ(dns.queries(), (std::vector<std::string>{"_ldap._tcp.dc._msdcs.corp.example.test",
                                                     "_ldap._tcp.dc._msdcs.corp.example.test",
                                                     "_ldap._tcp.dc._msdcs.none.example.test",
                                                     "_ldap._tcp.dc._msdcs.elsewhere.example.test"}));
}

// A default Environment writes every key, nulls included, and defaults integratedAuthAvailable to
// true.
TEST(Environment, JsonFormWritesEveryKeyInOrder) {
  Environment environment;
  EXPECT_EQ(written(environment),
            R"({"domainJoined":false,"dnsDomain":null,"netbiosDomain":null,"domainController":null,)"
            R"("currentWindowsUser":null,"integratedAuthAvailable":true,"notes":[]})");
}

class DiscoverEnvironmentCommand : public test::AppFixture {};

// The command runs real discovery on the test machine, so the test checks only invariants. The
// keys come in fixed order, and the machine is joined exactly when dnsDomain is a string. The user
// is whatever signed_in_user() reports, and there is one note unless a controller was found.
// Unknown arguments are ignored.
TEST_F(DiscoverEnvironmentCommand, RepliesTheMachinesRecord) {
  const test::CallResult reply = host.call("discover_environment", {{"ignored", 1}});
  ASSERT_TRUE(reply.ok) << reply.text;
  EXPECT_TRUE(reply.text.starts_with(R"({"domainJoined":)")) << reply.text;
  std::vector<std::string> keys;
  const nlohmann::ordered_json in_order = nlohmann::ordered_json::parse(reply.text);
  for (const auto& [key, value] : in_order.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"domainJoined", "dnsDomain", "netbiosDomain", "domainController",
                                            "currentWindowsUser", "integratedAuthAvailable", "notes"}));
  EXPECT_EQ(reply.value["integratedAuthAvailable"], true);
  EXPECT_EQ(reply.value["domainJoined"], reply.value["dnsDomain"].is_string());
  EXPECT_EQ(reply.value["currentWindowsUser"], signed_in_user() ? json(*signed_in_user()) : json(nullptr));
  EXPECT_EQ(reply.value["notes"].size(), 1u - (reply.value["domainController"].is_string() ? 1u : 0u));
}

// A source whose lookup of the DNS domain fails the way libraries fail: with an exception.
class FailingSource final : public DiscoverySource {
 public:
  // Runs the given function inside dns_domain, so discovery meets the thrown value when it asks
  // for the domain.
  explicit FailingSource(std::function<void()> fail) : fail_(std::move(fail)) {}
  std::optional<std::string> current_user() const override { return "someone"; }
  std::optional<std::string> dns_domain() const override {
    fail_();
    return std::nullopt;
  }
  std::optional<DomainControllerInfo> query_domain_controller(std::uint32_t) const override { return std::nullopt; }

 private:
  std::function<void()> fail_;
};

// The command's reply when the discovery cannot complete: the record that offers nothing, never a
// failure, never the end of the process.
TEST(DiscoverEnvironmentReply, IsTheUndiscoveredRecordWhenTheDiscoveryFails) {
  // The fallback record differs from a default Environment in that integratedAuthAvailable is
  // false.
  const std::string undiscovered =
      R"({"domainJoined":false,"dnsDomain":null,"netbiosDomain":null,"domainController":null,)"
      R"("currentWindowsUser":null,"integratedAuthAvailable":false,"notes":[]})";
  EXPECT_EQ(written(undiscovered_environment()), undiscovered);
  struct Case {
    const char* name;
    std::function<Environment()> discover;
  };
  FakeSource joined;
  joined.domain = "corp.example.test";
  // A lone "\xff" byte is not valid UTF-8, so writing the discovered record fails.
  joined.user = std::string("CORP\\\xff");  // a user name that JSON cannot carry
  const Case cases[] = {
      {"out of memory", [] { return discover_domain_environment(FailingSource([] { throw std::bad_alloc(); })); }},
      {"a library's exception",
       [] { return discover_domain_environment(FailingSource([] { throw std::runtime_error("resolver"); })); }},
      {"anything thrown", [] { return discover_domain_environment(FailingSource([] { throw 42; })); }},
      {"a text that is not UTF-8", [&] { return discover_domain_environment(joined); }},
  };
  // environment_reply turns any thrown value, whatever its type, and any record it cannot write
  // into the fallback text.
  for (const Case& c : cases) EXPECT_EQ(app::commands::environment_reply(c.discover), undiscovered) << c.name;

  // A default FakeSource behaves like a workgroup machine. Successful discovery passes through as
  // its own written record.
  FakeSource workgroup;
  EXPECT_EQ(app::commands::environment_reply([&] { return discover_domain_environment(workgroup); }),
            written(discover_domain_environment(workgroup)));
}

}  // namespace
}  // namespace vexa::core::auth
