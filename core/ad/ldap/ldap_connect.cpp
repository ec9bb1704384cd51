// ldap_connect: open, secure, bind, ask who we are, read the naming context, describe.

#include <fcntl.h>
#include <signal.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "core/ad/ldap/ber_memory.hpp"
#include "core/ad/ldap/client.hpp"
#include "core/ad/ldap/connection_guard.hpp"
#include "core/ad/ldap/entry_attributes.hpp"
#include "core/ad/ldap/identity.hpp"
#include "core/ad/ldap/ldap_directory.hpp"
#include "core/ad/ldap/sasl_bind.hpp"
#include "core/ad/ldap/server_url.hpp"
#include "core/ad/ldap/tcp_connect.hpp"
#include "core/ad/ldap/tls_diagnosis.hpp"
#include "core/ad/ldap/tls_trust.hpp"
#include "core/model/ids.hpp"
#include "core/model/text.hpp"
#include "core/model/try.hpp"

#if defined(__SANITIZE_ADDRESS__)
// cyrus-sasl 2.1.28 never releases the Kerberos credentials of a GSSAPI bind that ends without a
// security layer (as on TLS); the leak checker of sanitizer builds is told so, for every program
// that links the LDAP provider.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libgssapi_krb5.so\n"
         "leak:libkrb5.so\n";
}
#endif

namespace vexa::core::ad::ldap {
namespace {

// libldap writes to its sockets without MSG_NOSIGNAL: a server that has closed the connection
// would end the process with SIGPIPE at the next write (an unbind, a request). Broken pipes are
// then ordinary write failures, reported as lost connections. A handler that the program set
// itself is left alone.
void ignore_broken_pipes() {
  static std::once_flag once;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"  // SIG_DFL and SIG_IGN are casts
  std::call_once(once, [] {
    struct sigaction current {};
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      sigemptyset(&ignore.sa_mask);
      sigaction(SIGPIPE, &ignore, nullptr);
    }
  });
#pragma GCC diagnostic pop
}

struct TransportRow {
  std::string_view scheme;
  bool start_tls;
  bool tls;  // the connection is TLS before the bind
};

TransportRow transport_row(model::Transport transport) {
  switch (transport) {
    case model::Transport::Ldaps: return {"ldaps", false, true};
    case model::Transport::StartTls: return {"ldap", true, true};
    case model::Transport::KerberosSealed: return {"ldap", false, false};
  }
  std::abort();
}

timeval as_timeval(std::chrono::milliseconds limit) {
  return timeval{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
}

ClientResult<void> set_option(LDAP* ld, int option, const void* value, std::string_view what) {
  const int rc = ldap_set_option(ld, option, value);
  if (rc != LDAP_OPT_SUCCESS) {
    return std::unexpected(LdapFailure::io(fmt::format("cannot set {}: {}", what, ldap_err2string(rc))));
  }
  return {};
}

// The handle's settings, all given here so that ldap.conf, .ldaprc and LDAP* variables decide
// nothing: version 3, no referral chasing (a referral would take the request elsewhere), aliases
// never dereferenced, no size or time limit in the requests, and no network time-out: the TCP
// connection is made before the handle, and without a network time-out libldap does the TLS
// handshake on a blocking socket (with one it busy-waits without end); the guard's watchdog
// bounds it.
ClientResult<void> set_connection_options(LDAP* ld, const TimeLimits& limits) {
  const int version = LDAP_VERSION3;
  VEXA_CHECK(set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version, "the protocol version"));
  VEXA_CHECK(set_option(ld, LDAP_OPT_REFERRALS, option_off(), "referral chasing"));
  const int never = LDAP_DEREF_NEVER;
  VEXA_CHECK(set_option(ld, LDAP_OPT_DEREF, &never, "alias dereferencing"));
  const int unlimited = 0;
  VEXA_CHECK(set_option(ld, LDAP_OPT_SIZELIMIT, &unlimited, "the size limit"));
  VEXA_CHECK(set_option(ld, LDAP_OPT_TIMELIMIT, &unlimited, "the time limit"));
  VEXA_CHECK(set_option(ld, LDAP_OPT_RESTART, option_on(), "restarts after signals"));
  const timeval none{-1, 0};
  VEXA_CHECK(set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &none, "the network time-out"));
  // Synchronous calls are not used; none may wait without bound either.
  const timeval request_limit = as_timeval(limits.request);
  VEXA_CHECK(set_option(ld, LDAP_OPT_TIMEOUT, &request_limit, "the request time limit"));
  return bound_incoming_messages(ld);
}

// The TLS handshake on the handle's connection (LDAPS, or after StartTLS), with the checks of
// apply_tls_trust and the host name of the handle's URL.
ClientResult<void> install_tls(LDAP* ld) {
  const int installed = ldap_install_tls(ld);
  if (installed != LDAP_SUCCESS) return std::unexpected(client_failure(ld, installed, Stage::Connect));
  return {};
}

// The socket blocks during the TLS handshake (see set_connection_options) and never afterwards:
// libldap reads a message as far as it has come and goes back to waiting (with the request's time
// limit) for the rest, where on a blocking socket it would wait without bound inside the read for
// the rest of a message that a server has begun and never ends.
ClientResult<void> set_blocking(int fd, bool blocking) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) != 0) {
    return std::unexpected(LdapFailure::io(fmt::format("cannot set up the socket: {}", std::strerror(errno))));
  }
  return {};
}

// The StartTLS request and its answer, before any TLS.
ClientResult<void> request_start_tls(LDAP* ld, Deadline deadline) {
  clear_diagnostic(ld);
  int msgid = -1;
  const int rc = ldap_start_tls(ld, nullptr, nullptr, &msgid);
  if (rc != LDAP_SUCCESS) return std::unexpected(client_failure(ld, rc, Stage::Connect));
  VEXA_TRY(MessagePtr answer, wait_for(ld, msgid, LDAP_MSG_ALL, deadline));
  VEXA_TRY(ResultInfo result, parse_result(ld, answer.get()));
  if (result.code != LDAP_SUCCESS) return std::unexpected(result_failure(result));
  return {};
}

// Whether the connect ran out of time, by the watchdog or by its own wait: whatever the step it was
// in reported then, the connect's failure is the time-out.
bool ran_out(const ConnectionGuard& guard, Deadline deadline) { return guard.fired() || Clock::now() >= deadline; }

// The failure of the TLS handshake on the connection to `address`, with the real reason when TLS
// refused it.
LdapFailure handshake_failure(const LdapFailure& reported, const SocketAddress& address, std::string_view host,
                              const TransportRow& row, const TrustAnchors& anchors, Deadline deadline) {
  if (auto reason = diagnose_tls_failure(address, host, row.start_tls, anchors, deadline)) return *reason;
  return LdapFailure::tls(fmt::format("the TLS handshake failed ({})", reported.detail()));
}

Result<std::string> who_am_i(LDAP* ld, Clock::duration limit) {
  const auto failed = [](const LdapFailure& failure) {
    return std::unexpected(CoreError::authentication(fmt::format("Could not verify identity: {}", ldap_error_text(failure))));
  };
  clear_diagnostic(ld);
  int msgid = -1;
  const int rc = ldap_whoami(ld, nullptr, nullptr, &msgid);
  if (rc != LDAP_SUCCESS) return failed(client_failure(ld, rc, Stage::Send));
  auto answer = wait_for(ld, msgid, LDAP_MSG_ALL, Clock::now() + limit);
  if (!answer) return failed(answer.error());
  auto result = parse_result(ld, answer->get());
  if (!result) return failed(result.error());
  if (result->code != LDAP_SUCCESS) return failed(result_failure(*result));
  berval* raw = nullptr;
  const int parsed = ldap_parse_whoami(ld, answer->get(), &raw);
  const BervalPtr value(raw);
  if (parsed != LDAP_SUCCESS) return failed(client_failure(ld, parsed, Stage::Receive));
  if (!value) {
    return std::unexpected(CoreError::authentication("Could not verify identity: the answer holds no identity"));
  }
  const std::string_view text = view_of(*value);
  if (!model::is_valid_utf8(text)) return failed(LdapFailure::utf8());
  std::string identity = identity_from_whoami(text);
  if (identity.empty()) return std::unexpected(CoreError::authentication("The directory reports an anonymous session"));
  return identity;
}

// The RootDSE's defaultNamingContext (the attribute of exactly that name), if it has one.
Result<std::optional<std::string>> read_naming_context(LDAP* ld, Clock::duration limit) {
  const auto failed = [](const LdapFailure& failure) {
    return std::unexpected(CoreError::directory(fmt::format("Could not read RootDSE: {}", ldap_error_text(failure))));
  };
  auto read = read_base_object(ld, "", {"defaultNamingContext"}, Clock::now() + limit);
  if (!read) return failed(read.error());
  if (read->result.code != LDAP_SUCCESS) return failed(result_failure(read->result));
  const std::optional<Entry>& first = read->entry;
  if (!first) return std::optional<std::string>();
  for (const auto& [name, values] : first->attributes) {
    if (name == "defaultNamingContext" && !values.empty()) return std::optional<std::string>(values.front());
  }
  return std::optional<std::string>();
}

// The domain of the connection: the DC= components of the naming context or, when the RootDSE
// has none, of the base DN. A directory whose names have no DC= components gets the server name
// in upper case instead of an empty domain, so that two such directories never pass the
// same-directory guard as one.
std::string connection_domain(const std::optional<std::string>& naming_context, const std::optional<std::string>& base_dn,
                              std::string_view server) {
  std::string domain = domain_from_dn(naming_context ? *naming_context : base_dn.value_or(""));
  if (domain.empty()) {
    domain.assign(server);
    for (char& c : domain) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return domain;
}

}  // namespace

Result<std::unique_ptr<LdapDirectory>> ldap_connect(std::string_view server, std::optional<std::string> base_dn,
                                                    std::optional<ExplicitCredentials> credentials,
                                                    std::uint16_t port, model::Transport transport,
                                                    const std::optional<std::filesystem::path>& extra_ca,
                                                    const TimeLimits& limits) {
  // `credentials` owns the password: it is wiped right after the bind, and by SecretText on every
  // earlier return; the copy that libldap encodes is wiped by liblber's release.
  require_wiping_ber_memory();
  ignore_broken_pipes();
  const TransportRow row = transport_row(transport);
  if (credentials && !row.tls) {
    return std::unexpected(CoreError::validation(
        "A password is never sent over an unencrypted connection. Use LDAPS or StartTLS."));
  }
  const std::string url = format_url(row.scheme, server, port);
  const auto cannot_connect = [&](const LdapFailure& failure) {
    return std::unexpected(CoreError::directory(connect_failure_text(url, ldap_error_text(failure))));
  };
  if (auto refused = check_server(server)) return cannot_connect(*refused);
  TrustAnchors anchors;
  if (row.tls) {
    auto loaded = load_trust_anchors(extra_ca);
    if (!loaded) return cannot_connect(loaded.error());
    anchors = std::move(*loaded);
  }

  // 1. Connect within 10 seconds: the TCP connection to whichever address of the server answers,
  // and for TLS the handshake, for StartTLS its exchange. The name lookup comes before.
  const std::string_view host = host_of(server);
  const std::vector<SocketAddress> addresses = resolve_tcp(host, port);
  const Deadline connect_deadline = Clock::now() + limits.connect;
  auto tcp = connect_tcp(addresses, connect_deadline);
  if (!tcp) return cannot_connect(tcp.error());
  const int fd = tcp->socket.get();
  if (auto blocking = set_blocking(fd, true); !blocking) return cannot_connect(blocking.error());

  auto guard = std::make_unique<ConnectionGuard>();  // before the handle: it must outlive it
  // libldap checks the certificate against the host of this URL and names the Kerberos service
  // after it: the server without a trailing dot, which certificates and principals never have.
  const std::string_view name = without_trailing_dot(server);
  const std::string handle_url = format_url(row.scheme, name, port);
  LDAP* raw = nullptr;
  if (const int rc = ldap_init_fd(fd, LDAP_PROTO_TCP, handle_url.c_str(), &raw); rc != LDAP_SUCCESS) {
    return cannot_connect(LdapFailure::url_parse(ldap_err2string(rc)));
  }
  LdapPtr ld(raw);
  // The handle owns the socket now and closes it with its connection.
  guard->adopt(tcp->socket.release());
  if (auto set = set_connection_options(ld.get(), limits); !set) return cannot_connect(set.error());
  if (auto installed = guard->install(ld.get()); !installed) return cannot_connect(installed.error());
  if (row.tls) {
    if (auto trusted = apply_tls_trust(ld.get(), anchors); !trusted) return cannot_connect(trusted.error());
  }
  if (auto sasl = set_sasl_options(ld.get(), row.tls); !sasl) return cannot_connect(sasl.error());

  guard->arm(connect_deadline);
  // StartTLS's own exchange comes first; a failure there is not one of TLS, which never started.
  const ClientResult<void> exchanged = row.start_tls ? request_start_tls(ld.get(), connect_deadline) : ClientResult<void>();
  const ClientResult<void> secured = exchanged && row.tls ? install_tls(ld.get()) : ClientResult<void>();
  guard->settle();
  if (!exchanged || !secured) {
    if (ran_out(*guard, connect_deadline)) return cannot_connect(LdapFailure::timeout());
    if (!exchanged) return cannot_connect(exchanged.error());
    return cannot_connect(handshake_failure(secured.error(), tcp->address, host_of(name), row, anchors, connect_deadline));
  }
  if (auto unblocked = set_blocking(fd, false); !unblocked) return cannot_connect(unblocked.error());

  // 2. Bind, 60 seconds for the request (for Kerberos: for each of its requests).
  if (credentials) {
    berval password{static_cast<ber_len_t>(credentials->password.size()), credentials->password.data()};
    clear_diagnostic(ld.get());
    int msgid = -1;
    const int sent = ldap_sasl_bind(ld.get(), credentials->bind_name.c_str(), LDAP_SASL_SIMPLE, &password, nullptr,
                                    nullptr, &msgid);
    ClientResult<MessagePtr> answer = sent == LDAP_SUCCESS
                                          ? wait_for(ld.get(), msgid, LDAP_MSG_ALL, Clock::now() + limits.request)
                                          : std::unexpected(client_failure(ld.get(), sent, Stage::Send));
    password = berval{};
    wipe_password(credentials->password);
    if (!answer) return std::unexpected(CoreError::authentication(ldap_error_text(answer.error())));
    auto result = parse_result(ld.get(), answer->get());
    if (!result) return std::unexpected(CoreError::authentication(ldap_error_text(result.error())));
    if (result->code == LDAP_INVALID_CREDENTIALS) {
      return std::unexpected(CoreError::authentication("Invalid username or password"));
    }
    if (result->code != LDAP_SUCCESS) {
      return std::unexpected(CoreError::authentication(ldap_error_text(result_failure(*result))));
    }
  } else {
    const auto sign_in_failed = [](std::string_view text) {
      return std::unexpected(CoreError::authentication(fmt::format("Windows integrated sign-in failed: {}", text)));
    };
    if (auto bound = gssapi_bind(ld.get(), limits.request); !bound) return sign_in_failed(ldap_error_text(bound.error()));
    // A plain connection is used only when the bind sealed it, whatever the server offered.
    if (!row.tls) {
      const unsigned strength = sasl_strength(ld.get());
      if (strength < kMinimumSealingStrength) {
        return sign_in_failed(fmt::format(
            "the connection was not sealed (security strength {}, at least {} needed)", strength,
            kMinimumSealingStrength));
      }
    }
  }

  // 3. Who the connection is bound as, and where the users are.
  VEXA_TRY(std::string identity, who_am_i(ld.get(), limits.request));
  VEXA_TRY(std::optional<std::string> naming_context, read_naming_context(ld.get(), limits.request));
  if (!naming_context && !base_dn) {
    return std::unexpected(CoreError::directory("RootDSE has no defaultNamingContext; specify the base DN"));
  }

  Connection connection;
  connection.provider = ProviderKind::ActiveDirectory;
  connection.domain = connection_domain(naming_context, base_dn, server);
  connection.server = std::string(server);
  connection.base_dn = base_dn ? *base_dn : *naming_context;
  connection.authenticated_as = std::move(identity);
  connection.transport = std::string(transport_label(transport));
  connection.connected_at = now_rfc3339();
  connection.directory_id = domain_directory_id(connection.domain);

  ConnectionSecurity security;
  security.tls = row.tls;
  security.sasl_ssf = sasl_strength(ld.get());
  security.channel_binding = !credentials && channel_binding_set(ld.get());
  return std::make_unique<LdapDirectory>(std::move(connection), security, limits, ld.release(), std::move(guard));
}

}  // namespace vexa::core::ad::ldap
