// ldap_connect against the real test servers (slapd and an MIT KDC on loopback): every transport
// with every sign-in the servers can do, and the refusals that protect the user.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

#include "core/ad/ldap/ldap_directory.hpp"
#include "core/ad/ldap/ldap_handle.hpp"
#include "support/directory_servers.hpp"
#include "support/fake_ldap_server.hpp"
#include "support/freed_memory.hpp"
#include "support/temp_dir.hpp"

namespace vexa::core::ad::ldap {
namespace {

using model::Transport;
using test::DirectoryServers;

// The base DN and the domain that the shared test directory reports; the tests compare the
// connection's fields with these, the domain in upper case.
constexpr std::string_view kBaseDn = "DC=corp,DC=example,DC=test";
constexpr std::string_view kDomain = "CORP.EXAMPLE.TEST";

// Only Ldaps uses the port that starts TLS at once; every other transport, StartTls and
// KerberosSealed included, goes to the plain LDAP port.
std::uint16_t port_for(const DirectoryServers& servers, Transport transport) {
  return transport == Transport::Ldaps ? servers.ldaps_port() : servers.ldap_port();
}

// A fresh ExplicitCredentials on each call, built from the fixture's USER_DN and USER_PASSWORD,
// because ldap_connect takes the credentials by value and the callers move them in.
std::optional<ExplicitCredentials> alice(const DirectoryServers& servers) {
  return ExplicitCredentials{servers.value("USER_DN"), model::SecretText(std::string(servers.value("USER_PASSWORD")))};
}

// Wraps ldap_connect with the fixture's port for the transport and its CA file as the only trust
// anchor; with base_dn left empty the base DN comes from the server, as compared with kBaseDn
// below.
Result<std::unique_ptr<LdapDirectory>> connect(const DirectoryServers& servers, std::string_view server,
                                               Transport transport, std::optional<ExplicitCredentials> credentials,
                                               std::optional<std::string> base_dn = std::nullopt,
                                               const TimeLimits& limits = {}) {
  return ldap_connect(server, std::move(base_dn), std::move(credentials), port_for(servers, transport), transport,
                      servers.ca_file(), limits);
}

// The bare error text without its kind, for assertion messages; shown below gives the full text
// the user sees.
std::string error_text(const Result<std::unique_ptr<LdapDirectory>>& result) {
  return result ? std::string("(connected)") : result.error().text();
}

// Failures as the user sees them ("Directory error: ..."): the kind and the text in one string.
std::string shown(const Result<std::unique_ptr<LdapDirectory>>& result) {
  return result ? std::string("(connected)") : fmt_core_error(result.error());
}
// These build the expected text with the same formatter as the code under test, so each comparison
// checks the kind as well as the words.
std::string directory_error(std::string text) { return fmt_core_error(CoreError::directory(std::move(text))); }
std::string authentication_error(std::string text) {
  return fmt_core_error(CoreError::authentication(std::move(text)));
}
std::string validation_error(std::string text) { return fmt_core_error(CoreError::validation(std::move(text))); }

TEST(LdapConnect, SignsInOverEachTransportWithEachMethod) {
  const DirectoryServers& servers = DirectoryServers::shared();
  // Called before the loop so that the cases without a password can sign in with Kerberos.
  servers.use_kerberos();
  // WhoAmI answers with the entry's DN; for Kerberos, the DN that slapd maps the principal to.
  const std::string alice_identity = "dn:cn=Alice Example,cn=Users,dc=corp,dc=example,dc=test";
  // Differs from alice_identity only in the case of its letters.
  const std::string kerberos_identity = "dn:cn=alice example,cn=users,dc=corp,dc=example,dc=test";
  // password chooses alice's credentials or none, and no credentials means Kerberos;
  // channel_binding is expected only for Kerberos over TLS, sealed only for KerberosSealed.
  struct Case {
    std::string server;
    Transport transport;
    bool password;
    std::string identity;
    bool channel_binding;
    bool sealed;
  };
  // Password sign-in by name, by IPv4 literal and by bracketed IPv6 literal over both TLS
  // transports, then Kerberos over each of the three transports.
  const Case cases[] = {
      {"localhost", Transport::Ldaps, true, alice_identity, false, false},
      {"localhost", Transport::StartTls, true, alice_identity, false, false},
      {"127.0.0.1", Transport::Ldaps, true, alice_identity, false, false},
      {"[::1]", Transport::StartTls, true, alice_identity, false, false},
      {"localhost", Transport::Ldaps, false, kerberos_identity, true, false},
      {"localhost", Transport::StartTls, false, kerberos_identity, true, false},
      {"localhost", Transport::KerberosSealed, false, kerberos_identity, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {}", c.server, transport_label(c.transport), c.password ? "password" : "Kerberos"));
    const auto connected = connect(servers, c.server, c.transport, c.password ? alice(servers) : std::nullopt);
    ASSERT_TRUE(connected) << error_text(connected);
    const LdapDirectory& directory = **connected;
    const Connection& connection = directory.connection();
    EXPECT_EQ(connection.provider, ProviderKind::ActiveDirectory);
    EXPECT_EQ(connection.domain, kDomain);
    EXPECT_EQ(connection.server, c.server);
    EXPECT_EQ(connection.base_dn, kBaseDn);
    EXPECT_EQ(connection.authenticated_as, c.identity);
    EXPECT_EQ(connection.transport, transport_label(c.transport));
    // Only the length of connected_at is checked, since the time itself changes from run to run.
    EXPECT_EQ(connection.connected_at.size(), 24u);
    // Every transport but KerberosSealed has TLS; only the sealed one must report a SASL security
    // strength, at least 56, and the others must report 0.
    EXPECT_EQ(directory.security().tls, c.transport != Transport::KerberosSealed);
    EXPECT_EQ(directory.security().channel_binding, c.channel_binding);
    if (c.sealed) {
      EXPECT_GE(directory.security().sasl_ssf, 56u);
    } else {
      EXPECT_EQ(directory.security().sasl_ssf, 0u);
    }
  }
}

// The given base DN is kept exactly as written, while the domain stays the same as without it.
TEST(LdapConnect, TakesTheBaseDnArgumentOverTheNamingContext) {
  const DirectoryServers& servers = DirectoryServers::shared();
  const auto connected =
      connect(servers, "localhost", Transport::Ldaps, alice(servers), std::string("CN=Users,DC=corp,DC=example,DC=test"));
  ASSERT_TRUE(connected) << error_text(connected);
  EXPECT_EQ((*connected)->connection().base_dn, "CN=Users,DC=corp,DC=example,DC=test");
  EXPECT_EQ((*connected)->connection().domain, kDomain);
}

TEST(LdapConnect, RefusesAWrongPasswordWithTheFixedText) {
  const DirectoryServers& servers = DirectoryServers::shared();
  // Both TLS transports must give the same fixed text for a wrong password, not the server's own
  // wording.
  for (const Transport transport : {Transport::Ldaps, Transport::StartTls}) {
    const auto connected = connect(servers, "localhost", transport,
                                   ExplicitCredentials{servers.value("USER_DN"), model::SecretText(std::string("wrong"))});
    ASSERT_FALSE(connected);
    EXPECT_EQ(shown(connected), authentication_error("Invalid username or password"));
  }
}

TEST(LdapConnect, RefusesAServerWhoseCertificateIsNotTrusted) {
  const DirectoryServers& servers = DirectoryServers::shared();
  const std::string hint(kCertificateHint);
  struct Case {
    std::string server;
    Transport transport;
    std::optional<std::filesystem::path> extra_ca;
    std::string reason;
  };
  const std::filesystem::path other_ca = servers.value("OTHER_CA_FILE");
  const std::string untrusted = "TLS error: The certificate is NOT trusted. The certificate issuer is unknown.";
  const std::string wrong_name =
      "TLS error: The certificate is NOT trusted. The name in the certificate does not match the expected.";
  const Case cases[] = {
      {"localhost", Transport::Ldaps, std::nullopt, untrusted},
      {"localhost", Transport::StartTls, std::nullopt, untrusted},
      {"localhost", Transport::Ldaps, other_ca, untrusted},
      {"127.0.0.2", Transport::Ldaps, servers.ca_file(), wrong_name},
      {"127.0.0.2", Transport::StartTls, servers.ca_file(), wrong_name},
  };
  for (const Case& c : cases) {
    const std::uint16_t port = port_for(servers, c.transport);
    // Calls ldap_connect directly because the CA is c.extra_ca, which may be none, rather than the
    // fixture's file.
    const auto connected = ldap_connect(c.server, std::nullopt, alice(servers), port, c.transport, c.extra_ca);
    ASSERT_FALSE(connected) << c.server;
    const std::string url = fmt::format("{}://{}:{}", c.transport == Transport::Ldaps ? "ldaps" : "ldap", c.server, port);
    // For a certificate refusal the text ends with kCertificateHint after the reason; the refused
    // connection below expects no hint.
    EXPECT_EQ(shown(connected), directory_error(fmt::format("Could not connect to {}: {}{}", url, c.reason, hint)));
  }
}

TEST(LdapConnect, ReportsARefusedConnectionWithoutTheHint) {
  // A port that was free a moment ago and that nothing listens on.
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), size), 0);
  ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size), 0);
  const std::uint16_t port = ntohs(address.sin_port);
  ::close(probe);
  for (const Transport transport : {Transport::Ldaps, Transport::StartTls}) {
    // No credentials and no CA: the refusal comes before either could matter.
    const auto connected = ldap_connect("127.0.0.1", std::nullopt, std::nullopt, port, transport, std::nullopt);
    ASSERT_FALSE(connected);
    EXPECT_EQ(shown(connected), directory_error(fmt::format("Could not connect to {}://127.0.0.1:{}: I/O error: Can't contact LDAP server",
                                               transport == Transport::Ldaps ? "ldaps" : "ldap", port)));
  }
}

TEST(LdapConnect, BoundsAHandshakeThatNeverEnds) {
  // A listening socket that is never accepted: TCP completes, no TLS or LDAP answer ever comes.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), size), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
  const std::uint16_t port = ntohs(address.sin_port);
  TimeLimits limits;
  // A 300 ms connect limit keeps the test short; both transports must end with the timeout text,
  // not by hanging.
  limits.connect = std::chrono::milliseconds(300);
  for (const Transport transport : {Transport::Ldaps, Transport::StartTls}) {
    const auto connected = ldap_connect("127.0.0.1", std::nullopt, std::nullopt, port, transport, std::nullopt, limits);
    ASSERT_FALSE(connected);
    EXPECT_EQ(shown(connected), directory_error(fmt::format("Could not connect to {}://127.0.0.1:{}: timeout: deadline has elapsed",
                                               transport == Transport::Ldaps ? "ldaps" : "ldap", port)));
  }
  ::close(listener);
}

// The most memory this process has held so far (VmHWM).
std::size_t peak_resident_bytes() {
  // The VmHWM line reads like "VmHWM:   12345 kB": stoull skips the leading spaces and stops
  // before "kB", giving 12345 × 1024 bytes; a missing line throws, so the test fails rather than
  // comparing nothing.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  throw std::runtime_error("no VmHWM in /proc/self/status");
}

// Servers that break the exchange off before TLS has started, that announce an LDAP message of 2
// or 4 GiB in their StartTLS or bind answer, or that begin an answer and never end it. Each
// connect ends with a text that says what happened, inside its limits, and without taking memory
// for what was only announced.
TEST(LdapConnect, ReportsWhatABrokenServerDidAndNeverTakesItsWordForTheSize) {
  const DirectoryServers& servers = DirectoryServers::shared();
  const std::filesystem::path dir = servers.value("DIR");
  using test::FakeConnection;
  // Reads the client's first message, the StartTLS request, and writes the raw answer bytes back
  // in its place.
  const auto answer_request = [](std::string answer) {
    return [answer](FakeConnection& c) {
      c.read_message();
      c.write(answer);
    };
  };
  // StartTLS agreed, the handshake made, then the bind request answered with `answer`.
  const auto answer_bind_after_start_tls = [](std::string answer) {
    return [answer](FakeConnection& c) {
      c.read_message();
      c.write(test::start_tls_success());
      if (!c.start_tls()) return;
      c.read_message();
      c.write(answer);
    };
  };
  // Over LDAPS the handshake comes first, so the first message read is the bind request.
  const auto answer_bind_over_ldaps = [](std::string answer) {
    return [answer](FakeConnection& c) {
      if (!c.start_tls()) return;
      c.read_message();
      c.write(answer);
    };
  };
  // 67108864 is 64 << 20; the case that announces exactly 64 MiB is therefore not refused and
  // times out instead.
  const std::string refused = "result recv error: the server sent a message that is not LDAP or longer than 67108864 bytes";
  const std::string timed_out = "timeout: deadline has elapsed";
  struct Case {
    std::string name;
    Transport transport;
    test::FakeLdapServer::Serve serve;
    std::string failure;  // the text after "Could not connect to URL: ", or the bind's whole text
  };
  const Case cases[] = {
      {"StartTLS: the server closes at once", Transport::StartTls, [](FakeConnection& c) { c.close(); },
       "result recv error: Can't contact LDAP server"},
      {"StartTLS: the server closes after the request", Transport::StartTls,
       [](FakeConnection& c) {
         c.read_message();
         c.close();
       },
       "result recv error: Can't contact LDAP server"},
      {"StartTLS: the server resets the connection", Transport::StartTls,
       [](FakeConnection& c) {
         c.read_message();
         c.close(true);
       },
       "result recv error: Can't contact LDAP server"},
      {"StartTLS: garbage", Transport::StartTls, answer_request("\x01\x02garbage, not LDAP\r\n"), refused},
      {"StartTLS: an HTTP answer", Transport::StartTls,
       answer_request("HTTP/1.1 400 Bad Request\r\nContent-Type: text/html\r\nContent-Length: 0\r\n"
                      "Connection: close\r\nServer: not-a-directory\r\n\r\n"),
       "result recv error: Can't contact LDAP server"},
      {"StartTLS: an answer of 2 GiB", Transport::StartTls, answer_request(test::announced_message(0x7fffffff)),
       refused},
      {"StartTLS: an answer of 4 GiB", Transport::StartTls, answer_request(test::announced_message(0xffffffff)), refused},
      {"StartTLS: an answer that stops after its first bytes", Transport::StartTls,
       answer_request(test::announced_message(100)), timed_out},
      {"StartTLS: a bind answer of 2 GiB", Transport::StartTls,
       answer_bind_after_start_tls(test::announced_message(0x7fffffff)), "Authentication failed: " + refused},
      {"LDAPS: a bind answer of 2 GiB", Transport::Ldaps, answer_bind_over_ldaps(test::announced_message(0x7fffffff)),
       "Authentication failed: " + refused},
      {"LDAPS: a bind answer of 4 GiB", Transport::Ldaps, answer_bind_over_ldaps(test::announced_message(0xffffffff)),
       "Authentication failed: " + refused},
      // Within the bound, but never sent: the bind waits for the rest as long as its limit allows.
      {"LDAPS: a bind answer that announces 64 MiB and stops", Transport::Ldaps,
       answer_bind_over_ldaps(test::announced_message(64 << 20)), "Authentication failed: " + timed_out},
      {"LDAPS: a bind answer that stops after its first bytes", Transport::Ldaps,
       answer_bind_over_ldaps(test::announced_message(100)), "Authentication failed: " + timed_out},
  };
  // The answers that never end wait out shorter limits than the program's own; the others keep
  // those, so that only a wait that ought not to be could reach them.
  TimeLimits short_limits;
  // Three seconds each for connecting and for a request, used only by the cases whose expected
  // text ends in the timeout.
  short_limits.connect = std::chrono::seconds(3);
  short_limits.request = std::chrono::seconds(3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake server for each case, built from the fixture's server certificate and key, so no
    // case's serve function meets another case's client.
    const test::FakeLdapServer server(c.serve, dir / "server.pem", dir / "server.key");
    // VmHWM only grows, so the difference afterwards cannot underflow; it must stay below 256 MiB,
    // far under the 2 and 4 GiB that the broken answers announce.
    const std::size_t peak_before = peak_resident_bytes();
    const auto connected = ldap_connect("127.0.0.1", std::nullopt, alice(servers), server.port(), c.transport,
                                        servers.ca_file(), c.failure.ends_with(timed_out) ? short_limits : TimeLimits{});
    const std::string url =
        fmt::format("{}://127.0.0.1:{}", c.transport == Transport::Ldaps ? "ldaps" : "ldap", server.port());
    // A failure during the bind is compared with c.failure as the whole shown text; any other is
    // wrapped as a directory error after "Could not connect to URL: ".
    const std::string expected = c.failure.starts_with("Authentication failed: ")
                                     ? c.failure
                                     : directory_error(fmt::format("Could not connect to {}: {}", url, c.failure));
    EXPECT_EQ(shown(connected), expected);
    EXPECT_LT(peak_resident_bytes() - peak_before, std::size_t{256} << 20);
  }
}

TEST(LdapConnect, RefusesAServerTextThatIsNotOneHost) {
  // Each text is refused at parsing, before any connection; an unbracketed "::1" is refused here,
  // while "[::1]" connects in the first test.
  for (const std::string server : {"dc1,evil", "dc1 evil", "dc1?base?sub", "dc1#x", "::1", "1.2.3", ".", "dc1..", "a..b",
                                   ".dc1", "1.2.3.", "xn--m\xc3\xbcnchen.example"}) {
    const auto connected = ldap_connect(server, std::nullopt, std::nullopt, 636, Transport::Ldaps, std::nullopt);
    ASSERT_FALSE(connected) << server;
    EXPECT_EQ(shown(connected), directory_error(fmt::format("Could not connect to ldaps://{}:636: url parse error: the server must be a "
                                               "host name, an IPv4 address or an IPv6 address in brackets",
                                               server)));
  }
}

// A fully qualified name may end with the root's dot; the certificate is checked against the
// name without it, and the connection keeps the name as it was given.
TEST(LdapConnect, TakesAFullyQualifiedNameWithItsTrailingDot) {
  const DirectoryServers& servers = DirectoryServers::shared();
  for (const Transport transport : {Transport::Ldaps, Transport::StartTls}) {
    const auto connected = connect(servers, "localhost.", transport, alice(servers));
    ASSERT_TRUE(connected) << error_text(connected);
    // The trailing dot stays in connection().server, while the certificate check, which passes
    // here, is made without it.
    EXPECT_EQ((*connected)->connection().server, "localhost.");
    EXPECT_EQ((*connected)->connection().domain, kDomain);
  }
  // An internationalised name in its ASCII form is a host name (this one resolves nowhere).
  const auto unknown = ldap_connect("xn--mnchen-3ya.example.invalid.", std::nullopt, std::nullopt, 636, Transport::Ldaps,
                                    std::nullopt);
  EXPECT_EQ(shown(unknown),
            directory_error("Could not connect to ldaps://xn--mnchen-3ya.example.invalid.:636: I/O error: Can't contact LDAP server"));
}

TEST(LdapConnect, NeverSendsAPasswordOverPlainLdap) {
  // Refused before any connection is made.
  const auto connected = ldap_connect("localhost", std::nullopt,
                                      ExplicitCredentials{"CN=Alice", model::SecretText(std::string("secret"))}, 389,
                                      Transport::KerberosSealed, std::nullopt);
  ASSERT_FALSE(connected);
  EXPECT_EQ(shown(connected),
            validation_error("A password is never sent over an unencrypted connection. Use LDAPS or StartTLS."));
}

TEST(LdapConnect, RefusesASessionThatEndedUpAnonymous) {
  // This slapd takes a DN with an empty password as an anonymous bind, and says so to WhoAmI.
  const DirectoryServers& servers = DirectoryServers::shared();
  // The password is empty while the DN is alice's; the refusal follows from WhoAmI, as the comment
  // above says.
  const auto connected = connect(servers, "localhost", Transport::Ldaps,
                                 ExplicitCredentials{servers.value("USER_DN"), model::SecretText(std::string())});
  EXPECT_EQ(shown(connected), authentication_error("The directory reports an anonymous session"));
}

TEST(LdapConnect, ReportsAnyOtherBindResultAsItsText) {
  const DirectoryServers& servers = DirectoryServers::shared();
  // The mail-style name is not a DN; the server's result code and text are passed on after the
  // authentication kind.
  const auto connected = connect(servers, "localhost", Transport::StartTls,
                                 ExplicitCredentials{"alice@corp.example.test", model::SecretText(std::string("x"))});
  EXPECT_EQ(shown(connected), authentication_error("LDAP result code 34: invalid DN"));
}

TEST(LdapConnect, WipesThePasswordOnEveryPath) {
  // The test is skipped, not failed, when the sanitizer's free hooks are missing, since without
  // them nothing can be watched.
  if (!test::FreedMemoryWatch::available()) GTEST_SKIP() << "needs the sanitizer's free hooks";
  const DirectoryServers& servers = DirectoryServers::shared();
  struct Case {
    std::string name, server, password;
    Transport transport;
    bool connects;
  };
  // One case for each path through ldap_connect: signed in, refused password, refused certificate,
  // refused server text, and refused before connecting.
  const Case cases[] = {
      {"signed in", "localhost", servers.value("USER_PASSWORD"), Transport::Ldaps, true},
      {"wrong password", "localhost", "wrong password of some length, on the heap", Transport::StartTls, false},
      {"untrusted server", "127.0.0.2", "a password for a server that is refused", Transport::Ldaps, false},
      {"bad server text", "a,b", "a password for a server text that is no host", Transport::Ldaps, false},
      {"plain LDAP", "localhost", "a password that plain LDAP never carries", Transport::KerberosSealed, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model::SecretText password{std::string(c.password)};
    ASSERT_GT(password.size(), 15u);  // a heap buffer, not the text's inline one
    // Watches the password's heap buffer; after the move into ExplicitCredentials that buffer must
    // have been freed on every path, and must hold only zeros when it is freed.
    const test::FreedMemoryWatch watch(password.data(), password.size());
    const auto connected =
        ldap_connect(c.server, std::nullopt, ExplicitCredentials{servers.value("USER_DN"), std::move(password)},
                     port_for(servers, c.transport), c.transport, servers.ca_file());
    EXPECT_EQ(static_cast<bool>(connected), c.connects) << error_text(connected);
    EXPECT_TRUE(watch.freed());
    EXPECT_TRUE(watch.zeroed_when_freed());
  }
}


TEST(LdapConnect, DemandsSealingFromAServerThatDoesNotInsist) {
  // This slapd offers GSSAPI without any security layer; a plain connection must then be refused
  // rather than used unsealed. Over TLS, where no layer is wanted, the same sign-in works.
  DirectoryServers servers(DirectoryServers::Options{.generated_users = 0, .sasl_layer = false});
  servers.use_kerberos();
  const auto sealed = connect(servers, "localhost", Transport::KerberosSealed, std::nullopt);
  ASSERT_FALSE(sealed);
  // Only the kind and the start of the text are checked, because the GSSAPI part of the message
  // comes from the Kerberos library.
  EXPECT_EQ(sealed.error().kind(), CoreError::Kind::Authentication);
  EXPECT_TRUE(sealed.error().text().starts_with("Windows integrated sign-in failed: GSSAPI operation error: "))
      << sealed.error().text();
  const auto over_tls = connect(servers, "localhost", Transport::Ldaps, std::nullopt);
  EXPECT_TRUE(over_tls) << error_text(over_tls);
}

TEST(LdapConnect, FormsTheDomainWhenTheRootDseHasNoNamingContext) {
  // An instance of its own, whose root DSE has no defaultNamingContext.
  DirectoryServers servers(DirectoryServers::Options{.generated_users = 0, .naming_context = false});
  struct Case {
    std::optional<std::string> base_dn;
    std::string outcome;  // the domain and base DN, or the failure
  };
  const Case cases[] = {
      {std::nullopt, "Directory error: RootDSE has no defaultNamingContext; specify the base DN"},
      {"CN=Users,DC=corp,DC=example,DC=test", "CORP.EXAMPLE.TEST / CN=Users,DC=corp,DC=example,DC=test"},
      // No DC= components to take a domain from: the server name, so that another such directory
      // never counts as the same one.
      {"O=Example", "LOCALHOST / O=Example"},
  };
  for (const Case& c : cases) {
    const auto connected = connect(servers, "localhost", Transport::Ldaps, alice(servers), c.base_dn);
    // Each outcome becomes one string, "domain / base DN" on success or the shown failure, so a
    // single comparison covers both.
    const std::string outcome = connected ? fmt::format("{} / {}", (*connected)->connection().domain,
                                                        (*connected)->connection().base_dn)
                                          : shown(connected);
    EXPECT_EQ(outcome, c.outcome);
  }
}

// The user's and the system's LDAP settings (LDAPTLS_*, LDAPSASL_*, ldap.conf) cannot switch a
// check off. libldap reads them once per process, so this runs in a child process of its own.
TEST(LdapConnect, IgnoresSettingsThatWouldWeakenTheChecks) {
  const DirectoryServers& servers = DirectoryServers::shared();
  test::TempDir folder;
  const std::filesystem::path conf = folder / "ldap.conf";
  {
    // The config file asks to skip certificate checks, to trust the test CA, to allow no SASL
    // layer and to follow referrals; the environment variables below repeat most of this.
    std::ofstream out(conf);
    out << "TLS_REQCERT never\nTLS_CACERT " << servers.ca_file().string() << "\nSASL_SECPROPS minssf=0,maxssf=0\n"
        << "REFERRALS on\n";
  }
  std::map<std::string, std::string> env{{"VEXA_LDAP_SETTINGS_CHILD", "1"},
                                         {"LDAPCONF", conf.string()},
                                         {"LDAPTLS_REQCERT", "never"},
                                         {"LDAPTLS_CACERT", servers.ca_file().string()},
                                         {"LDAPSASL_SECPROPS", "minssf=0,maxssf=0"},
                                         {"KRB5_CONFIG", servers.value("KRB5_CONFIG")},
                                         {"KRB5CCNAME", servers.value("KRB5CCNAME")}};
  // The child cannot share this process's DirectoryServers, so every fixture value is passed to it
  // as VEXA_FIXTURE_ followed by the key.
  for (const auto& [key, value] : servers.values()) env["VEXA_FIXTURE_" + key] = value;
  // Runs this test binary again, filtered to the child test; a skipped child prints no "[  PASSED
  // ] 1 test", so only a child that really ran and passed satisfies both checks.
  const test::ProgramResult child =
      test::run_program({"/proc/self/exe", "--gtest_filter=LdapSettingsChild.*", "--gtest_brief=1"}, env);
  EXPECT_EQ(child.status, 0) << child.output;
  EXPECT_NE(child.output.find("[  PASSED  ] 1 test"), std::string::npos) << child.output;
}

TEST(LdapSettingsChild, CannotWeakenTheChecks) {
  // The marker is only set by the parent, so an ordinary run of the suite skips this test.
  if (std::getenv("VEXA_LDAP_SETTINGS_CHILD") == nullptr) GTEST_SKIP() << "runs as the child of IgnoresSettingsThatWouldWeakenTheChecks";
  const auto fixture = [](const std::string& key) { return std::string(std::getenv(("VEXA_FIXTURE_" + key).c_str())); };
  const auto ldaps_port = static_cast<std::uint16_t>(std::stoi(fixture("LDAPS_PORT")));
  const auto ldap_port = static_cast<std::uint16_t>(std::stoi(fixture("LDAP_PORT")));

  // The settings are in force in this process: a handle left to them accepts the test server.
  LDAP* raw = nullptr;
  // A raw libldap handle follows the weakened settings and connects; this shows they are in force,
  // so the refusals below come from ldap_connect ignoring them.
  ASSERT_EQ(ldap_initialize(&raw, fmt::format("ldaps://localhost:{}", ldaps_port).c_str()), LDAP_SUCCESS);
  const LdapPtr plain(raw);
  EXPECT_EQ(::ldap_connect(plain.get()), LDAP_SUCCESS);

  const std::string untrusted = "TLS error: The certificate is NOT trusted. The certificate issuer is unknown.";
  for (const Transport transport : {Transport::Ldaps, Transport::StartTls}) {
    const std::uint16_t port = transport == Transport::Ldaps ? ldaps_port : ldap_port;
    // No CA is given, so the server must be refused as untrusted even though LDAPTLS_CACERT names
    // its CA.
    const auto connected = ldap_connect("localhost", std::nullopt, std::nullopt, port, transport, std::nullopt);
    ASSERT_FALSE(connected);
    EXPECT_NE(connected.error().text().find(untrusted), std::string::npos) << connected.error().text();
  }
  // Sealing must still reach a security strength of at least 56, although LDAPSASL_SECPROPS asks
  // for none.
  const auto sealed = ldap_connect("localhost", std::nullopt, std::nullopt, ldap_port, Transport::KerberosSealed, std::nullopt);
  ASSERT_TRUE(sealed) << sealed.error().text();
  EXPECT_GE((*sealed)->security().sasl_ssf, 56u);
}

}  // namespace
}  // namespace vexa::core::ad::ldap
