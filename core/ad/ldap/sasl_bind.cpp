#include "core/ad/ldap/sasl_bind.hpp"

#include <fmt/format.h>

#include "core/model/text.hpp"

namespace vexa::core::ad::ldap {
namespace {

// GSSAPI asks at most for an authorization identity; an empty one means "the authenticated one".
int answer_prompts(LDAP*, unsigned, void*, void* prompts) {
  for (auto* prompt = static_cast<sasl_interact_t*>(prompts); prompt->id != SASL_CB_LIST_END; ++prompt) {
    prompt->result = "";
    prompt->len = 0;
  }
  return LDAP_SUCCESS;
}

std::string diagnostic_of(LDAP* ld) {
  char* diagnostic = nullptr;
  ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &diagnostic);
  const LdapString owned(diagnostic);
  if (diagnostic == nullptr || !model::is_valid_utf8(diagnostic)) return {};
  return std::string(model::trim_unicode_whitespace(diagnostic));
}

// The failure of a bind that ended with `code`: the server's result for a positive code, the
// Kerberos or SASL failure of the client for the others.
LdapFailure bind_failure(LDAP* ld, int code) {
  if (code > 0) {
    const std::string diagnostic = diagnostic_of(ld);
    return LdapFailure::result(code, diagnostic);
  }
  switch (code) {
    case LDAP_TIMEOUT:
    case LDAP_SERVER_DOWN: return client_failure(ld, code, Stage::Receive);
    default: {
      std::string detail = diagnostic_of(ld);
      if (detail.empty()) detail = ldap_err2string(code);
      return LdapFailure::gssapi(std::move(detail));
    }
  }
}

}  // namespace

ClientResult<void> set_sasl_options(LDAP* ld, bool tls) {
  // The whole property set is given, so that nothing of ldap.conf's SASL_SECPROPS stays. The
  // maximum receive size that the bind announces is 10,485,688 bytes (0x9FFFB8): the server may
  // send sealed messages of up to that size, which libldap takes (it reads up to 16 MiB).
  const char* properties = tls ? "noanonymous,noplain,minssf=0,maxssf=0,maxbufsize=10485688"
                               : "noanonymous,noplain,minssf=56,maxssf=1024,maxbufsize=10485688";
  if (ldap_set_option(ld, LDAP_OPT_X_SASL_SECPROPS, properties) != LDAP_OPT_SUCCESS) {
    return std::unexpected(LdapFailure::gssapi("cannot set the security properties"));
  }
  // The service name is "ldap/" + the server as given: libldap must not replace it by the name
  // that a reverse lookup of the address yields.
  if (ldap_set_option(ld, LDAP_OPT_X_SASL_NOCANON, option_on()) != LDAP_OPT_SUCCESS) {
    return std::unexpected(LdapFailure::gssapi("cannot switch off name canonicalisation"));
  }
  const int binding = tls ? LDAP_OPT_X_SASL_CBINDING_TLS_ENDPOINT : LDAP_OPT_X_SASL_CBINDING_NONE;
  if (ldap_set_option(ld, LDAP_OPT_X_SASL_CBINDING, &binding) != LDAP_OPT_SUCCESS) {
    return std::unexpected(LdapFailure::gssapi("cannot set the channel binding"));
  }
  return {};
}

ClientResult<void> gssapi_bind(LDAP* ld, Clock::duration request_limit) {
  MessagePtr answer;
  // libldap keeps the mechanism of the exchange here between the rounds; a null one in a later
  // round would make it a simple (anonymous) bind.
  const char* mechanism_used = nullptr;
  while (true) {
    int msgid = -1;
    clear_diagnostic(ld);
    const int rc = ldap_sasl_interactive_bind(ld, nullptr, "GSSAPI", nullptr, nullptr, LDAP_SASL_QUIET,
                                              &answer_prompts, nullptr, answer.get(), &mechanism_used, &msgid);
    answer.reset();
    if (rc == LDAP_SUCCESS) return {};
    if (rc != LDAP_SASL_BIND_IN_PROGRESS) return std::unexpected(bind_failure(ld, rc));
    auto next = wait_for(ld, msgid, LDAP_MSG_ALL, Clock::now() + request_limit);
    if (!next) return std::unexpected(std::move(next).error());
    answer = std::move(*next);
  }
}

unsigned sasl_strength(LDAP* ld) {
  ber_len_t strength = 0;
  if (ldap_get_option(ld, LDAP_OPT_X_SASL_SSF, &strength) != LDAP_OPT_SUCCESS) return 0;
  return static_cast<unsigned>(strength);
}

bool channel_binding_set(LDAP* ld) {
  int binding = LDAP_OPT_X_SASL_CBINDING_NONE;
  if (ldap_get_option(ld, LDAP_OPT_X_SASL_CBINDING, &binding) != LDAP_OPT_SUCCESS) return false;
  return binding == LDAP_OPT_X_SASL_CBINDING_TLS_ENDPOINT;
}

}  // namespace vexa::core::ad::ldap
