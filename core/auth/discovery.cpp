/*
 * Turns a DiscoverySource's raw answers into an Environment. locate_domain_controller strips the
 * locator's leading backslashes. discover_domain_environment asks for the user, then the DNS
 * domain, then makes two controller lookups, and stops after the user when there is no domain. The
 * overload without arguments builds the host's source over the system resolver and runs the same
 * steps.
 */
#include "core/auth/discovery.hpp"

#include "core/auth/dns_resolver.hpp"
#include "core/auth/host_discovery.hpp"

namespace vexa::core::auth {

std::optional<DomainControllerInfo> locate_domain_controller(const DiscoverySource& source, std::uint32_t flags) {
  std::optional<DomainControllerInfo> answer = source.query_domain_controller(flags);
  if (!answer) return std::nullopt;
  // The locator reports the controller as "\\name".
  const std::size_t name_start = answer->controller.find_first_not_of('\\');
  // npos means the name is nothing but backslashes, so all of it is erased; "\\dc1.corp.example"
  // loses two characters and becomes "dc1.corp.example".
  answer->controller.erase(0, name_start == std::string::npos ? answer->controller.size() : name_start);
  return answer;
}

Environment discover_domain_environment(const DiscoverySource& source) {
  Environment environment;
  environment.current_windows_user = source.current_user();

  std::optional<std::string> dns_domain = source.dns_domain();
  if (!dns_domain || dns_domain->empty()) {
    environment.notes.emplace_back(kNotJoinedNote);
    return environment;
  }
  environment.domain_joined = true;
  environment.dns_domain = std::move(dns_domain);

  if (auto found = locate_domain_controller(source, kDirectoryServiceRequired | kReturnDnsName)) {
    environment.domain_controller = std::move(found->controller);
  } else {
    environment.notes.emplace_back(kNoControllerNote);
  }
  // The flat-name lookup runs even when the DNS-name lookup failed, and its own failure adds no
  // note.
  if (auto flat = locate_domain_controller(source, kDirectoryServiceRequired | kReturnFlatName)) {
    environment.netbios_domain = std::move(flat->domain);
  }
  return environment;
}

Environment discover_domain_environment() {
  const SystemDnsResolver resolver;
  const HostDiscoverySource source(resolver);
  return discover_domain_environment(source);
}

}  // namespace vexa::core::auth
