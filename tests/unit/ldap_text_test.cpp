// The LDAP provider's pure helpers: bind names, passwords, domains, identities, failure texts, the
// server check and the picking of attributes out of an entry.

#include <gtest/gtest.h>

#include "core/ad/ldap/entry_attributes.hpp"
#include "core/ad/ldap/identity.hpp"
#include "core/ad/ldap/ldap_directory.hpp"
#include "core/ad/ldap/server_url.hpp"
#include "support/freed_memory.hpp"

namespace vexa::core::ad::ldap {
namespace {

// Table-driven checks of the LDAP provider's string helpers: each test feeds fixed inputs to one
// free function and compares the exact result, streaming the input into the failure message so a
// failing row names itself. No test shares state with another or touches a server. The only
// environmental dependency is the wiping test, which needs the sanitizer's free hooks. The rows
// pin behaviour a change could silently alter, such as prefix case sensitivity, empty versus
// missing values, trimming, and which failures get extra text.
TEST(LdapBindName, FollowsTheUserAndDomainForms) {
  struct Case {
    std::string user, domain, expected;
  };
  const Case cases[] = {
      {"CORP\\alice", "corp.example.test", "CORP\\alice"},
      {"alice@corp.example.test", "OTHER", "alice@corp.example.test"},
      {"a@b\\c", "", "a@b\\c"},
      {"alice", "corp.example.test", "alice@corp.example.test"},
      {"alice", "CORP", "CORP\\alice"},
      {"alice", "", "alice"},
      {"CN=Alice,DC=corp", "", "CN=Alice,DC=corp"},
  };
  for (const Case& c : cases) EXPECT_EQ(bind_name(c.user, c.domain), c.expected) << c.user << " / " << c.domain;
}

TEST(LdapPassword, IsRequiredButMayBeEmpty) {
  // std::nullopt means no password was given at all, which is a validation error, while an empty
  // SecretText is accepted and comes back empty; these two cases must stay distinct.
  const auto missing = require_password(std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), CoreError::validation("Password is required"));

  const auto empty = require_password(model::SecretText(std::string()));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  const auto given = require_password(model::SecretText(std::string("s3cret")));
  ASSERT_TRUE(given);
  EXPECT_EQ(given->view(), "s3cret");
}

TEST(LdapPassword, WipeZeroesAndReleasesTheBuffer) {
  // FreedMemoryWatch can only observe a release through the sanitizer's free hooks, so without
  // them the test skips instead of asserting on nothing.
  if (!test::FreedMemoryWatch::available()) GTEST_SKIP() << "needs the sanitizer's free hooks";
  model::SecretText secret(std::string(64, 'p'));
  // The watch records the buffer's address and size before wiping, since afterwards the secret is
  // empty and its storage cannot be located.
  const test::FreedMemoryWatch watch(secret.data(), secret.size());
  wipe_password(secret);
  EXPECT_TRUE(watch.freed());
  EXPECT_TRUE(watch.zeroed_when_freed());
  EXPECT_TRUE(secret.empty());

  // Sixty-four characters exceed the inline small-string capacity of common standard libraries, so
  // this text is heap-allocated and its release can be watched.
  std::string plain(64, 'q');
  const test::FreedMemoryWatch plain_watch(plain.data(), plain.size());
  // wipe_password also takes a plain std::string, and the same three checks apply: the buffer is
  // freed, it is zeroed before the free, and the string is left empty.
  wipe_password(plain);
  EXPECT_TRUE(plain_watch.freed());
  EXPECT_TRUE(plain_watch.zeroed_when_freed());
  EXPECT_TRUE(plain.empty());
}

TEST(LdapDomain, ComesFromTheDcComponents) {
  struct Case {
    std::string dn, expected;
  };
  // Only components whose key is DC or dc count; they are trimmed, upper-cased and joined with
  // dots in order, and any other key is skipped. In the escaped-comma row the split gives DC=a\, b
  // and DC=c; the middle piece has no prefix and is dropped, which yields A\.C.
  const Case cases[] = {
      {"DC=sales,DC=example,DC=net", "SALES.EXAMPLE.NET"},
      {"OU=Users,dc=lab,DC=example", "LAB.EXAMPLE"},
      {"CN=Users, DC=corp , DC=example,DC=test", "CORP.EXAMPLE.TEST"},
      {"Dc=mixed,dC=case,DC=kept", "KEPT"},
      {"O=Example,C=DE", ""},
      {"", ""},
      {"DC=stra\xc3\x9f" "e,DC=de", "STRASSE.DE"},  // the full Unicode mapping: ß is SS
      {"DC=a\\,b,DC=c", "A\\.C"},                 // an escaped comma splits all the same
  };
  for (const Case& c : cases) EXPECT_EQ(domain_from_dn(c.dn), c.expected) << c.dn;
}

TEST(LdapDomain, StripsOnlyTheTwoSpellingsOfThePrefix) {
  struct Case {
    std::string component;
    std::optional<std::string> expected;
  };
  // Surrounding whitespace, including a no-break space and a tab, is trimmed before the prefix
  // check, but space after the equals sign is kept. Mixed-case prefixes and other keys give
  // nullopt, while DC= with nothing after it gives an empty value, not nullopt.
  const Case cases[] = {
      {"DC=corp", "corp"}, {"dc=corp", "corp"},   {" \u00a0DC=corp\t", "corp"}, {"DC= corp", " corp"},
      {"Dc=corp", std::nullopt}, {"dC=corp", std::nullopt}, {"OU=corp", std::nullopt}, {"DC=", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(strip_dc_prefix(c.component), c.expected) << c.component;
}

TEST(LdapIdentity, DropsEveryLeadingUserPrefix) {
  struct Case {
    std::string value, expected;
  };
  // Every leading u: is removed, so u:u:alice gives alice. The match is case-sensitive, so U:alice
  // is kept, and a dn: form is returned untouched.
  const Case cases[] = {
      {"u:CORP\\alice", "CORP\\alice"}, {"u:u:alice", "alice"}, {"dn:CN=Alice,DC=corp", "dn:CN=Alice,DC=corp"},
      {"u:", ""},                      {"", ""},              {"U:alice", "U:alice"},
  };
  for (const Case& c : cases) EXPECT_EQ(identity_from_whoami(c.value), c.expected) << c.value;
}

TEST(LdapErrorText, NamesEachKindOfFailure) {
  struct Case {
    LdapFailure failure;
    std::string expected;
  };
  // A result failure trims the server's message and appends it after a colon. An empty message
  // drops the colon, but a single space keeps the colon and a trailing space, so trimming does not
  // decide whether the colon appears.
  const Case cases[] = {
      {LdapFailure::result(49, "  80090308: LdapErr: DSID-0C09044E  \n"), "LDAP result code 49: 80090308: LdapErr: DSID-0C09044E"},
      {LdapFailure::result(32, ""), "LDAP result code 32"},
      {LdapFailure::result(53, " "), "LDAP result code 53: "},
      {LdapFailure::io("Can't contact LDAP server"), "I/O error: Can't contact LDAP server"},
      {LdapFailure::op_send("Can't contact LDAP server"), "op send error: Can't contact LDAP server"},
      {LdapFailure::result_recv("Can't contact LDAP server"), "result recv error: Can't contact LDAP server"},
      {LdapFailure::id_scrub_send("Can't contact LDAP server"), "id scrub send error: Can't contact LDAP server"},
      {LdapFailure::timeout(), "timeout: deadline has elapsed"},
      {LdapFailure::url_parse("bad"), "url parse error: bad"},
      {LdapFailure::tls("The certificate is NOT trusted."), "TLS error: The certificate is NOT trusted."},
      {LdapFailure::gssapi("SASL(-1): generic failure"), "GSSAPI operation error: SASL(-1): generic failure"},
      {LdapFailure::no_token(), "no token received from acceptor"},
      {LdapFailure::premature_end(), "premature end of search stream"},
      {LdapFailure::adapter_init("Bad parameter"), "adapter init error: Bad parameter"},
      {LdapFailure::utf8(), "utf8 decoding error"},
  };
  for (const Case& c : cases) EXPECT_EQ(ldap_error_text(c.failure), c.expected);
}

TEST(LdapConnectFailure, AddsTheHintOnlyForALowerCaseCertificate) {
  // The expected texts below are built from the constant itself, so only the opening of the hint
  // is pinned here.
  const std::string hint(kCertificateHint);
  EXPECT_TRUE(hint.starts_with(" \u2013 The domain controller's TLS certificate"));
  struct Case {
    std::string failure, expected;
  };
  // Every message is prefixed with the URL. The hint follows only when the failure contains the
  // lower-case word certificate, so Certificate expired and the I/O failure get none.
  const Case cases[] = {
      {"TLS error: The certificate is NOT trusted.",
       "Could not connect to ldaps://dc1:636: TLS error: The certificate is NOT trusted." + hint},
      {"I/O error: Can't contact LDAP server", "Could not connect to ldaps://dc1:636: I/O error: Can't contact LDAP server"},
      {"TLS error: Certificate expired", "Could not connect to ldaps://dc1:636: TLS error: Certificate expired"},
  };
  for (const Case& c : cases) EXPECT_EQ(connect_failure_text("ldaps://dc1:636", c.failure), c.expected);
}

TEST(LdapServerText, BecomesAUrlOnlyWhenItIsOneHost) {
  // A fully qualified name may end with the root's dot; an internationalised name comes in its
  // ASCII form.
  const std::string accepted[] = {"dc1.corp.example.test", "localhost", "DC-01", "my_dc.corp", "127.0.0.1",
                                  "[::1]", "[2001:db8::5]", "a.b2", "dc1.", "dc1.corp.example.test.",
                                  "xn--mnchen-3ya.example.test"};
  // A nullopt from check_server means the text is accepted as a server.
  for (const std::string& server : accepted) EXPECT_EQ(check_server(server), std::nullopt) << server;
  // The refused inputs cover URL syntax (scheme, port, path, query, fragment, comma, space), a
  // bare or unclosed IPv6 literal, a bracketed name, an IPv6 zone, and dotted numbers that are not
  // four in-range octets. They also cover hyphens at a label's edge, empty labels, a lone dot,
  // non-ASCII bytes, a 64-character label and a trailing dot after an IPv4 address. All of them
  // yield one error text.
  const std::string refused[] = {"",           "a,b",         "a b",       "dc1?base",     "dc1#x",  "dc1/x",
                                 "::1",        "[::1",        "[dc1]",     "1.2.3",        "10.0.0.256", "-dc1.corp",
                                 "dc1-.corp",  "dc1..corp",   "dc1..",     ".",            "d\xc3\xa9.corp", "[fe80::1%eth0]",
                                 "127.0.0.1.", "1.2.3.",
                                 "ldap://dc1", "dc1:389",     std::string(64, 'a') + ".corp"};
  for (const std::string& server : refused) {
    const auto failure = check_server(server);
    ASSERT_TRUE(failure) << server;
    EXPECT_EQ(ldap_error_text(*failure),
              "url parse error: the server must be a host name, an IPv4 address or an IPv6 address in brackets");
  }
  // format_url writes the server as given, so a bracketed IPv6 address keeps its brackets in the
  // URL, while host_of strips them to give the bare address.
  EXPECT_EQ(format_url("ldaps", "[::1]", 636), "ldaps://[::1]:636");
  EXPECT_EQ(host_of("[::1]"), "::1");
  EXPECT_EQ(host_of("dc1"), "dc1");
  // A final dot is dropped, but a lone dot is returned unchanged rather than becoming empty.
  EXPECT_EQ(without_trailing_dot("dc1.corp."), "dc1.corp");
  EXPECT_EQ(without_trailing_dot("dc1.corp"), "dc1.corp");
  EXPECT_EQ(without_trailing_dot("."), ".");
}

TEST(LdapEntry, SelectsRequestedAttributesByTheirRequestedSpelling) {
  // Names match ignoring case, and results are keyed by the request's spelling rather than the
  // entry's. Empty values are dropped in order, so departmentNumber keeps 200 then 100. An
  // attribute left with no values, like description and company, or absent, like l, is omitted.
  const EntryAttributes entry{
      {"physicaldeliveryofficename", {"Building 7"}},
      {"departmentNumber", {"200", "", "100"}},
      {"description", {"", ""}},
      {"TITLE", {"Engineer"}},
      {"company", {}},
  };
  const std::vector<std::string> requested{"physicalDeliveryOfficeName", "departmentNumber", "description", "title",
                                           "company", "l"};
  const std::map<std::string, std::vector<std::string>> expected{
      {"departmentNumber", {"200", "100"}},
      {"physicalDeliveryOfficeName", {"Building 7"}},
      {"title", {"Engineer"}},
  };
  EXPECT_EQ(select_requested_attributes(requested, entry), expected);
}

TEST(LdapEntry, FirstValueIsTakenAsItIs) {
  // Unlike the selection above, the first value is returned even when it is empty. An attribute
  // with no values, or with no entry at all, gives nullopt, and lookup ignores case.
  const EntryAttributes entry{{"cn", {"", "Second"}}, {"SN", {"Example"}}, {"mail", {}}};
  EXPECT_EQ(first_attribute_value(entry, "CN"), std::optional<std::string>(""));
  EXPECT_EQ(first_attribute_value(entry, "sn"), std::optional<std::string>("Example"));
  EXPECT_EQ(first_attribute_value(entry, "mail"), std::nullopt);
  EXPECT_EQ(first_attribute_value(entry, "title"), std::nullopt);
}

TEST(LdapEntry, DisplayNameFallsBackToCnThenAccountName) {
  struct Case {
    EntryAttributes attributes;
    std::string display, account;
  };
  // The display name prefers displayName, then cn, then sAMAccountName, matched in any case, while
  // the account name comes only from sAMAccountName. The last row shows the fallback applies only
  // when an attribute is absent: an empty displayName still wins over cn Dan.
  const Case cases[] = {
      {{{"displayName", {"Alice E."}}, {"cn", {"Alice"}}, {"sAMAccountName", {"alice"}}}, "Alice E.", "alice"},
      {{{"CN", {"Bob"}}, {"samaccountname", {"bob"}}}, "Bob", "bob"},
      {{{"sAMAccountName", {"carol"}}}, "carol", "carol"},
      {{{"department", {"Sales"}}}, "", ""},
      {{{"DISPLAYNAME", {""}}, {"cn", {"Dan"}}}, "", ""},
  };
  const std::vector<std::string> requested{"department"};
  for (const Case& c : cases) {
    // The DN is copied unchanged. The requested list is passed in, but these rows check only the
    // three fixed fields.
    const model::SnapshotUser user = snapshot_user("CN=x", c.attributes, requested);
    EXPECT_EQ(user.dn, "CN=x");
    EXPECT_EQ(user.display_name, c.display);
    EXPECT_EQ(user.account_name, c.account);
  }
}

}  // namespace
}  // namespace vexa::core::ad::ldap
