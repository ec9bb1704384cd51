#pragma once
// The sign-in and environment commands: connect_directory signs in to a domain controller and
// makes the result the current connection; discover_environment reports what the machine knows
// about its domain. Both asynchronous; neither touches the database.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/dispatch.hpp"
#include "core/ad/directory_provider.hpp"
#include "core/ad/ldap/ldap_directory.hpp"
#include "core/auth/environment.hpp"
#include "core/model/connect_request.hpp"

namespace vexa::app::commands {

// The host name shown as the example of a controller, here and as the placeholder of the connect
// page's server field.
inline constexpr std::string_view kExampleControllerHost = "dc01.corp.example.com";

// What the connect step receives once the request has passed its checks.
struct ConnectStep {
  std::string_view server;                                    // trimmed
  std::optional<std::string> base_dn;                         // trimmed; none when blank
  std::optional<core::ad::ldap::ExplicitCredentials> credentials;  // none for the Kerberos sign-in
  std::uint16_t port;
  core::model::Transport transport;
};

// The connect step: ldap_connect in the program, a stand-in in tests. It owns the password of
// the step and wipes it on every path.
using Connector = std::function<core::Result<std::unique_ptr<core::ad::DirectoryProvider>>(ConnectStep)>;

// ldap_connect, trusting the system store plus `extra_ca` when given, and waiting at most
// `request_limit` for each request and each page of a read when given (both the test driver's
// only).
Connector ldap_connector(std::optional<std::filesystem::path> extra_ca,
                         std::optional<std::chrono::milliseconds> request_limit = std::nullopt);

// The body of connect_directory after the request was read: the checks in order (each a
// Validation error), the port, the connect step and, on success, replace_connection. The request
// is consumed; its password is wiped on every path before this returns. A failure leaves the
// current connection as it was.
core::Result<core::ad::Connection> sign_in(AppState& state, core::model::ConnectRequest request,
                                           const Connector& connect);

// The reply of discover_environment: the record that `discover` returns or, when the discovery
// cannot complete (it ends with an exception, or its record cannot be written as JSON), the
// undiscovered record, whose integratedAuthAvailable is false. Never fails.
std::string environment_reply(const std::function<core::auth::Environment()>& discover);

Reply connect_directory(const CommandContext& ctx);
Reply discover_environment(const CommandContext& ctx);

}  // namespace vexa::app::commands
