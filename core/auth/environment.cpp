/*
 * Supplies the fallback Environment for a discovery that could not complete, and the JSON form of
 * any Environment. In that form the keys keep ordered_json's insertion order and each absent text
 * becomes a JSON null.
 */
#include "core/auth/environment.hpp"

namespace vexa::core::auth {
namespace {

nlohmann::ordered_json nullable(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

}  // namespace

Environment undiscovered_environment() {
  Environment environment;
  // Every other field keeps its default: not joined, no texts, no notes.
  environment.integrated_auth_available = false;
  return environment;
}

nlohmann::ordered_json to_json(const Environment& environment) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["domainJoined"] = environment.domain_joined;
  out["dnsDomain"] = nullable(environment.dns_domain);
  out["netbiosDomain"] = nullable(environment.netbios_domain);
  out["domainController"] = nullable(environment.domain_controller);
  out["currentWindowsUser"] = nullable(environment.current_windows_user);
  out["integratedAuthAvailable"] = environment.integrated_auth_available;
  out["notes"] = environment.notes;
  return out;
}

}  // namespace vexa::core::auth
