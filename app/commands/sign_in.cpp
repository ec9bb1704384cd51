#include "app/commands/sign_in.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "app/commands/connection.hpp"
#include "app/reply.hpp"
#include "core/auth/discovery.hpp"
#include "core/model/json_text.hpp"
#include "core/model/text.hpp"
#include "core/model/try.hpp"

namespace vexa::app::commands {
namespace {

using core::CoreError;
using core::ad::DirectoryProvider;
using core::model::AuthMethod;
using core::model::ConnectRequest;
using core::model::SecretText;
using core::model::Transport;
using core::model::trim_unicode_whitespace;

std::unexpected<CoreError> refuse(std::string text) { return std::unexpected(CoreError::validation(std::move(text))); }

}  // namespace

Connector ldap_connector(std::optional<std::filesystem::path> extra_ca,
                         std::optional<std::chrono::milliseconds> request_limit) {
  core::ad::ldap::TimeLimits limits;
  if (request_limit) limits.request = limits.page = *request_limit;
  return [extra_ca = std::move(extra_ca), limits](ConnectStep step) -> core::Result<std::unique_ptr<DirectoryProvider>> {
    VEXA_TRY(std::unique_ptr<core::ad::ldap::LdapDirectory> directory,
             core::ad::ldap::ldap_connect(step.server, std::move(step.base_dn), std::move(step.credentials), step.port,
                                          step.transport, extra_ca, limits));
    return std::unique_ptr<DirectoryProvider>(std::move(directory));
  };
}

// Every return before the connect step releases `request`, and with it the password buffer,
// which overwrites itself with zeros as it goes; the reply is sent only after this returns.
core::Result<core::ad::Connection> sign_in(AppState& state, ConnectRequest request, const Connector& connect) {
  const std::string_view server = trim_unicode_whitespace(request.server);
  if (server.empty() || core::model::contains_unicode_whitespace(server) || server.find('/') != std::string_view::npos) {
    return refuse(fmt::format("Enter the domain controller host name, e.g. {}", kExampleControllerHost));
  }

  std::optional<core::ad::ldap::ExplicitCredentials> credentials;
  if (request.auth_method == AuthMethod::IntegratedWindows) {
    // The Kerberos sign-in looks at neither user nor password; a password sent along is gone
    // before the connect step starts.
    if (request.password) core::ad::ldap::wipe_password(*request.password);
    request.password.reset();
  } else {
    if (request.transport == Transport::KerberosSealed) {
      return refuse("A password is never sent over an unencrypted connection. Use LDAPS or StartTLS.");
    }
    const std::string_view user = trim_unicode_whitespace(request.username);
    if (user.empty()) return refuse("Username is required");
    VEXA_TRY(SecretText password, core::ad::ldap::require_password(std::move(request.password)));
    credentials = core::ad::ldap::ExplicitCredentials{
        core::ad::ldap::bind_name(user, trim_unicode_whitespace(request.domain)), std::move(password)};
  }

  std::optional<std::string> base_dn;
  if (request.base_dn) {
    const std::string_view trimmed = trim_unicode_whitespace(*request.base_dn);
    if (!trimmed.empty()) base_dn = std::string(trimmed);
  }
  const std::uint16_t port = request.port ? *request.port : (request.transport == Transport::Ldaps ? 636 : 389);

  VEXA_TRY(std::unique_ptr<DirectoryProvider> provider,
           connect(ConnectStep{server, std::move(base_dn), std::move(credentials), port, request.transport}));
  core::ad::Connection connection = provider->connection();
  replace_connection(state, std::shared_ptr<DirectoryProvider>(std::move(provider)));
  return connection;
}

Reply connect_directory(const CommandContext& ctx) {
  auto request = ctx.args.record<ConnectRequest>("request", &core::model::connect_request_from_json);
  if (!request) return std::unexpected(std::move(request).error());
  core::Result<core::ad::Connection> connected =
      sign_in(ctx.state, std::move(*request),
              ldap_connector(ctx.host.extra_trusted_ca(), ctx.host.directory_request_limit()));
  if (!connected) return std::unexpected(Rejection::of(connected.error()));
  return to_reply(core::model::dump_json(to_json(*connected)));
}

std::string environment_reply(const std::function<core::auth::Environment()>& discover) {
  // The discovery is the work of libraries (the resolver, winbind) on the machine's data; whatever
  // goes wrong in it is not a fault of this program, and the command has no failure: the connect
  // page then offers the manual sign-in alone. This is the one place where an exception is not
  // an internal fault.
  try {
    if (auto written = core::model::dump_json(to_json(discover()))) return std::move(*written);
  } catch (...) {
    // The undiscovered record below is the answer.
  }
  auto fallback = core::model::dump_json(to_json(core::auth::undiscovered_environment()));
  if (!fallback) std::abort();  // a record of fixed ASCII texts always has its JSON form
  return std::move(*fallback);
}

// The discovery blocks while DNS or winbind answer; it runs on this command's own thread (every
// asynchronous command has one), never on the host's main thread, and touches no shared state.
Reply discover_environment(const CommandContext&) {
  return environment_reply([] { return core::auth::discover_domain_environment(); });
}

}  // namespace vexa::app::commands
