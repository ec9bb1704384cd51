#pragma once
// The request machinery every exchange uses: waiting for an answer with a deadline (abandoning
// the request when it runs out), turning libldap's return codes and LDAP results into
// LdapFailure, and reading entries. Internal to the LDAP provider.
//
// Every wait is bounded: ldap_result is called with the time left until the deadline, so no call
// here blocks longer than its caller allowed.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/ad/ldap/entry_attributes.hpp"
#include "core/ad/ldap/ldap_error.hpp"
#include "core/ad/ldap/ldap_handle.hpp"

namespace vexa::core::ad::ldap {

template <class T>
using ClientResult = std::expected<T, LdapFailure>;

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// Where a libldap call failed, which decides the kind of a lost connection.
enum class Stage { Connect, Send, Receive };

// The most bytes one incoming LDAP message may announce. liblber takes a message's length from its
// header and reserves that much at once, so a server could otherwise make the program reserve (and
// wipe on release) gigabytes with six bytes. Each entry of a search is a message of its own: 64 MiB
// is far above any real entry, and far above a whole page of 500 users too.
inline constexpr ber_len_t kMaxIncomingMessage = ber_len_t{64} << 20;

// Sets kMaxIncomingMessage on the handle's connection.
ClientResult<void> bound_incoming_messages(LDAP* ld);

// The failure of a libldap call that returned `code` (a negative client code such as
// LDAP_SERVER_DOWN, or LDAP_TIMEOUT). The handle's diagnostic message, when it has one, is added
// to the library's text. LDAP_SERVER_DOWN and LDAP_CONNECT_ERROR mark it connection_gone.
LdapFailure client_failure(LDAP* ld, int code, Stage stage);

// Waits until the deadline for the next message (LDAP_MSG_ONE) or the whole answer
// (LDAP_MSG_ALL) of request `msgid`. When the deadline passes first, the request is abandoned
// and the failure is Timeout (IdScrubSend when even the abandon could not be sent).
ClientResult<MessagePtr> wait_for(LDAP* ld, int msgid, int all, Deadline deadline);

// Clears the handle's diagnostic message, so that a failure reports only its own.
void clear_diagnostic(LDAP* ld);

// Abandons a request whose answer is no longer wanted; failures are ignored.
void abandon(LDAP* ld, int msgid);

// The result code, diagnostic text and controls of a result message.
struct ResultInfo {
  int code = 0;
  std::string diagnostic;
  ControlsPtr controls;
};
ClientResult<ResultInfo> parse_result(LDAP* ld, LDAPMessage* message);

// A non-zero result as a failure (Utf8 when the server's text is not valid UTF-8).
LdapFailure result_failure(const ResultInfo& result);

// An entry as the client hands it over: its DN, and the attributes with their text values in
// server order. An attribute with any value that is not valid UTF-8 is left out.
struct Entry {
  std::string dn;
  EntryAttributes attributes;
};
// Fails with Utf8 when the DN or an attribute name is not valid UTF-8.
ClientResult<Entry> read_entry(LDAP* ld, LDAPMessage* entry);

// Sends a search (entries and attribute values, no size or time limit in the request) and
// returns its message id.
ClientResult<int> send_search(LDAP* ld, const std::string& base, int scope, const std::string& filter,
                              const std::vector<std::string>& attributes, LDAPControl** server_controls);

// What a search of one object returns: its entry (none when the server sent no entry) and the
// result, whose code the caller judges (success, no such object, ...).
struct BaseRead {
  std::optional<Entry> entry;
  ResultInfo result;
};
// Reads the object `dn` (scope base, filter objectClass=*) with `attributes`, waiting for the
// whole answer until `deadline`. A transport failure, an unreadable entry (the request is then
// abandoned) or an unreadable result is the failure; only the first entry is kept.
ClientResult<BaseRead> read_base_object(LDAP* ld, const std::string& dn, const std::vector<std::string>& attributes,
                                        Deadline deadline);

}  // namespace vexa::core::ad::ldap
