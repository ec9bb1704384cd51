/*
 * Turns the provider kinds, transports and Connection record into the texts and JSON that
 * snapshots, runs and the page use, and phrases a lost connection from the provider's own lost()
 * answer.
 */
#include "core/ad/directory_provider.hpp"

#include <cstdlib>

#include <fmt/format.h>

namespace vexa::core::ad {

std::string_view provider_text(ProviderKind kind) {
  switch (kind) {
    case ProviderKind::ActiveDirectory: return "activeDirectory";
    case ProviderKind::Demo: return "demo";
  }
  // Reached only with a value outside the enumeration, since each listed kind returns inside the
  // switch.
  std::abort();
}

std::string domain_directory_id(std::string_view domain) {
  if (domain.empty()) return {};
  // Example: domain "CORP.Example" gives "activeDirectory:CORP.Example", which the loop lowers as
  // a whole to "activedirectory:corp.example"; only ASCII A-Z change, so other bytes of the domain
  // stay as they are.
  std::string id = fmt::format("{}:{}", provider_text(ProviderKind::ActiveDirectory), domain);
  for (char& c : id) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return id;
}

std::string_view transport_label(model::Transport transport) {
  switch (transport) {
    case model::Transport::Ldaps: return "LDAPS (TLS, certificate validated)";
    case model::Transport::StartTls: return "LDAP + StartTLS (certificate validated)";
    case model::Transport::KerberosSealed: return "LDAP with Kerberos sealing";
  }
  std::abort();
}

nlohmann::ordered_json to_json(const Connection& connection) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["provider"] = provider_text(connection.provider);
  out["domain"] = connection.domain;
  out["server"] = connection.server;
  out["baseDn"] = connection.base_dn;
  out["authenticatedAs"] = connection.authenticated_as;
  // The transport is stored as its label text, not as the enumeration.
  out["transport"] = connection.transport;
  out["connectedAt"] = connection.connected_at;
  return out;
}

std::optional<std::string> lost_connection_text(const DirectoryProvider& provider) {
  // Asked once and kept, so the message shows the same reason that was tested.
  const std::optional<std::string> why = provider.lost();
  if (!why) return std::nullopt;
  return fmt::format("the connection to {} was lost ({})", provider.connection().server, *why);
}

}  // namespace vexa::core::ad
