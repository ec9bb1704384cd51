/*
 * Wraps libldap's asynchronous calls for the LDAP provider: send_search puts a request out and
 * returns its id, wait_for polls ldap_result in slices bounded by a deadline, and parse_result and
 * read_entry turn the messages into ResultInfo and Entry. Each libldap allocation is handed at
 * once to an owning wrapper, so it is freed on every return path. client_failure maps libldap
 * codes to LdapFailure kinds by the stage of the failed call, and read_base_object chains these
 * steps for a single-object read.
 */
#include "core/ad/ldap/client.hpp"

#include <cerrno>

#include <fmt/format.h>

#include "core/model/text.hpp"

namespace vexa::core::ad::ldap {
namespace {

// Splits the time left into whole seconds and microseconds: 2.5 s gives {2, 500000}; wait_for
// never passes a non-positive duration.
timeval to_timeval(Clock::duration left) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
  return timeval{static_cast<time_t>(micros / 1'000'000), static_cast<suseconds_t>(micros % 1'000'000)};
}

std::string library_text(int code) { return ldap_err2string(code); }

LdapFailure timed_out(LDAP* ld, int msgid) {
  // When even the abandon cannot be sent, the failure names that send instead of a plain timeout.
  const int rc = ldap_abandon_ext(ld, msgid, nullptr, nullptr);
  if (rc != LDAP_SUCCESS) return LdapFailure::id_scrub_send(library_text(rc));
  return LdapFailure::timeout();
}

}  // namespace

LdapFailure client_failure(LDAP* ld, int code, Stage stage) {
  // A timeout gets no diagnostic text.
  if (code == LDAP_TIMEOUT) return LdapFailure::timeout();
  std::string detail = library_text(code);
  char* diagnostic = nullptr;
  // The diagnostic fetched this way belongs to the caller, so LdapString frees it.
  if (ld != nullptr && ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &diagnostic) == LDAP_OPT_SUCCESS) {
    const LdapString owned(diagnostic);
    // GnuTLS's "(unknown error code)" is what libldap keeps of a refused certificate; it says
    // nothing.
    const std::string_view text = diagnostic == nullptr ? std::string_view() : model::trim_unicode_whitespace(diagnostic);
    // An empty diagnostic, the GnuTLS placeholder or text that is not valid UTF-8 is dropped,
    // leaving only the library text; otherwise detail reads "<library text> (<diagnostic>)".
    if (!text.empty() && text != "(unknown error code)" && model::is_valid_utf8(text)) {
      detail += fmt::format(" ({})", text);
    }
  }
  // The stage picks the kind; the return after the switch covers values outside the enumeration.
  LdapFailure failure = [&] {
    switch (stage) {
      case Stage::Connect: return LdapFailure::io(std::move(detail));
      case Stage::Send: return LdapFailure::op_send(std::move(detail));
      case Stage::Receive: return LdapFailure::result_recv(std::move(detail));
    }
    return LdapFailure::io(std::move(detail));
  }();
  // These two codes mean the connection is unusable, so the failure is marked connection_gone
  // whatever the stage.
  if (code == LDAP_SERVER_DOWN || code == LDAP_CONNECT_ERROR) return std::move(failure).with_connection_gone();
  return failure;
}

ClientResult<void> bound_incoming_messages(LDAP* ld) {
  Sockbuf* sb = nullptr;
  // Passed by address because ber_sockbuf_ctrl reads the value through a pointer; it answers 1 on
  // success.
  ber_len_t most = kMaxIncomingMessage;
  if (ldap_get_option(ld, LDAP_OPT_SOCKBUF, &sb) != LDAP_OPT_SUCCESS || sb == nullptr ||
      ber_sockbuf_ctrl(sb, LBER_SB_OPT_SET_MAX_INCOMING, &most) != 1) {
    return std::unexpected(LdapFailure::io("cannot bound the size of incoming messages"));
  }
  return {};
}

void clear_diagnostic(LDAP* ld) { ldap_set_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, nullptr); }

ClientResult<MessagePtr> wait_for(LDAP* ld, int msgid, int all, Deadline deadline) {
  while (true) {
    // The deadline is checked at the top of every round, so repeated slice timeouts never stretch
    // the wait beyond it.
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return std::unexpected(timed_out(ld, msgid));
    timeval limit = to_timeval(left);
    LDAPMessage* raw = nullptr;
    // Cleared so that an ERANGE seen afterwards comes from this call and not an earlier one.
    errno = 0;
    const int type = ldap_result(ld, msgid, all, &limit, &raw);
    // liblber refuses a message longer than the bound, or one that does not begin as a message
    // can, with ERANGE; libldap then drops the connection and reports it lost.
    const bool too_long = errno == ERANGE;
    // Wrapped before any check, so a message is freed on each path.
    MessagePtr message(raw);
    if (type > 0 && message) return message;
    if (type == 0) continue;  // the wait ran out; the loop checks the deadline
    int code = LDAP_OTHER;
    ldap_get_option(ld, LDAP_OPT_RESULT_CODE, &code);
    // A LDAP_TIMEOUT result code also means only that the slice ran out; the loop rechecks the
    // deadline.
    if (code == LDAP_TIMEOUT) continue;
    // ERANGE together with a dropped connection tells an oversized or malformed message apart from
    // an ordinary drop, giving a clearer text.
    if (code == LDAP_SERVER_DOWN && too_long) {
      return std::unexpected(
          LdapFailure::result_recv(
              fmt::format("the server sent a message that is not LDAP or longer than {} bytes", kMaxIncomingMessage))
              .with_connection_gone());
    }
    return std::unexpected(client_failure(ld, code, Stage::Receive));
  }
}

void abandon(LDAP* ld, int msgid) { ldap_abandon_ext(ld, msgid, nullptr, nullptr); }

ClientResult<ResultInfo> parse_result(LDAP* ld, LDAPMessage* message) {
  int code = 0;
  char* matched = nullptr;
  char* diagnostic = nullptr;
  char** referrals = nullptr;
  LDAPControl** controls = nullptr;
  // The final 0 leaves the message to the caller's MessagePtr instead of freeing it here.
  const int rc = ldap_parse_result(ld, message, &code, &matched, &diagnostic, &referrals, &controls, 0);
  // Every output is wrapped before rc is checked, so whatever was filled is freed on failure too.
  const LdapString owned_matched(matched);
  const LdapString owned_diagnostic(diagnostic);
  const ReferralsPtr owned_referrals(referrals);
  ControlsPtr owned_controls(controls);
  if (rc != LDAP_SUCCESS) return std::unexpected(client_failure(ld, rc, Stage::Receive));
  // Only the code, diagnostic and controls go on; the matched DN and referrals are freed here.
  return ResultInfo{code, diagnostic == nullptr ? std::string() : std::string(diagnostic), std::move(owned_controls)};
}

LdapFailure result_failure(const ResultInfo& result) {
  if (!model::is_valid_utf8(result.diagnostic)) return LdapFailure::utf8();
  return LdapFailure::result(result.code, result.diagnostic);
}

ClientResult<Entry> read_entry(LDAP* ld, LDAPMessage* entry) {
  BerElement* raw = nullptr;
  berval dn{};
  // Yields the DN and a BerElement positioned to walk the entry's attributes; ber owns the element
  // for the whole walk.
  const int rc = ldap_get_dn_ber(ld, entry, &raw, &dn);
  const BerElementPtr ber(raw);
  if (rc != LDAP_SUCCESS) return std::unexpected(client_failure(ld, rc, Stage::Receive));
  Entry out;
  // Copied into the Entry, which outlives the message it came from.
  out.dn = view_of(dn);
  if (!model::is_valid_utf8(out.dn)) return std::unexpected(LdapFailure::utf8());

  while (true) {
    berval name{};
    berval* values = nullptr;
    // Each call advances ber to the next attribute; a null name means none is left.
    const int got = ldap_get_attribute_ber(ld, entry, ber.get(), &name, &values);
    // Owned before the checks, so the value array is freed on every path, the final empty round
    // included.
    const BervalArray owned_values(values);
    if (got != LDAP_SUCCESS) return std::unexpected(client_failure(ld, got, Stage::Receive));
    if (name.bv_val == nullptr) break;
    std::string attribute(view_of(name));
    if (!model::is_valid_utf8(attribute)) return std::unexpected(LdapFailure::utf8());
    std::vector<std::string> texts;
    bool binary = false;
    // The value array ends at an element whose bv_val is null.
    for (const berval* value = values; value != nullptr && value->bv_val != nullptr; ++value) {
      const std::string_view text = view_of(*value);
      if (!model::is_valid_utf8(text)) {
        binary = true;
        break;
      }
      texts.emplace_back(text);
    }
    // An attribute with a value that is not text is handed over apart, as binary; nothing here
    // reads binary attributes, so it is simply absent.
    if (!binary) out.attributes.emplace_back(std::move(attribute), std::move(texts));
  }
  return out;
}

ClientResult<int> send_search(LDAP* ld, const std::string& base, int scope, const std::string& filter,
                              const std::vector<std::string>& attributes, LDAPControl** server_controls) {
  // libldap takes a null-terminated array of char pointers; they point into `attributes`, which
  // outlives the call.
  std::vector<char*> names;
  names.reserve(attributes.size() + 1);
  for (const std::string& attribute : attributes) names.push_back(const_cast<char*>(attribute.c_str()));
  names.push_back(nullptr);
  // Cleared so a failure reports only this request's diagnostic.
  clear_diagnostic(ld);
  int msgid = 0;
  // No time limit (a null timeout) and no size limit in the request; the wait is bounded by
  // the caller's deadline instead.
  const int rc = ldap_search_ext(ld, base.c_str(), scope, filter.c_str(), names.data(), 0, server_controls, nullptr,
                                 nullptr, 0, &msgid);
  if (rc != LDAP_SUCCESS) return std::unexpected(client_failure(ld, rc, Stage::Send));
  return msgid;
}

ClientResult<BaseRead> read_base_object(LDAP* ld, const std::string& dn, const std::vector<std::string>& attributes,
                                        Deadline deadline) {
  // Base scope with objectClass=* returns the named object itself when it exists.
  const auto msgid = send_search(ld, dn, LDAP_SCOPE_BASE, "(objectClass=*)", attributes, nullptr);
  if (!msgid) return std::unexpected(msgid.error());
  BaseRead read;
  while (true) {
    auto message = wait_for(ld, *msgid, LDAP_MSG_ONE, deadline);
    if (!message) return std::unexpected(message.error());
    const int type = ldap_msgtype(message->get());
    // Only the first entry is read; further entries and other message types are skipped while
    // waiting for the result.
    if (type == LDAP_RES_SEARCH_ENTRY && !read.entry) {
      auto entry = read_entry(ld, message->get());
      if (!entry) {
        // Abandoned because no more of the answer will be read; without it the rest would stay
        // pending on the handle.
        abandon(ld, *msgid);
        return std::unexpected(entry.error());
      }
      read.entry = std::move(*entry);
    } else if (type == LDAP_RES_SEARCH_RESULT) {
      auto result = parse_result(ld, message->get());
      if (!result) return std::unexpected(result.error());
      read.result = std::move(*result);
      return read;
    }
  }
}

}  // namespace vexa::core::ad::ldap
