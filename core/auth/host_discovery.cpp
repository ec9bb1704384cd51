/*
 * Implements the host's DiscoverySource from the environment, the password database, the name
 * service, DNS and winbind. current_user prefers the Kerberos principal over local account names.
 * dns_domain computes the domain once per object and caches even a none result.
 * query_domain_controller defers to winbind when it answers a ping; otherwise it queries the SRV
 * records of the cached DNS domain, which can give only DNS names.
 */
#include "core/auth/host_discovery.hpp"

#include <netdb.h>
#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "core/auth/credential_cache.hpp"
#include "core/auth/winbind.hpp"
#include "core/model/text.hpp"

namespace vexa::core::auth {
namespace {

std::optional<std::string> usable_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0' || !model::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> password_database_user() {
  long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  // A non-positive sysconf answer means no suggested size, so the search starts at 1024 bytes.
  std::size_t size = suggested > 0 ? static_cast<std::size_t>(suggested) : 1024;
  for (;;) {
    std::vector<char> buffer(size);
    passwd entry{};
    passwd* found = nullptr;
    const int status = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
    // Doubles on ERANGE only while the size is under 1 MiB: from 1024 the sizes go 2048, 4096 and
    // so on up to 1,048,576 bytes, and an ERANGE at that size falls through and returns none.
    if (status == ERANGE && size < (std::size_t{1} << 20)) {
      size *= 2;
      continue;
    }
    if (status != 0 || found == nullptr || found->pw_name == nullptr || *found->pw_name == '\0') return std::nullopt;
    if (!model::is_valid_utf8(found->pw_name)) return std::nullopt;
    return std::string(found->pw_name);
  }
}

struct AddrinfoFree {
  void operator()(addrinfo* info) const { freeaddrinfo(info); }
};

// The canonical name of `host` from the name service (hosts file, DNS), or none.
std::optional<std::string> canonical_name(const char* host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* raw = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &raw) != 0) return std::nullopt;
  const std::unique_ptr<addrinfo, AddrinfoFree> info(raw);
  // Only the first addrinfo entry is read, since getaddrinfo puts the canonical name there when
  // AI_CANONNAME is asked for.
  if (!info || info->ai_canonname == nullptr) return std::nullopt;
  return std::string(info->ai_canonname);
}

}  // namespace

std::optional<std::string> current_user_name() {
  if (auto user = usable_variable("USER")) return user;
  if (auto user = usable_variable("LOGNAME")) return user;
  return password_database_user();
}

std::optional<std::string> signed_in_user() {
  if (auto principal = credential_cache_principal()) return principal;
  return current_user_name();
}

std::optional<std::string> domain_of_host_name(std::string_view host_name) {
  const std::size_t dot = host_name.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view domain = host_name.substr(dot + 1);
  // Only one final dot is removed, and everything up to the first dot is dropped:
  // "pc1.corp.example." gives "corp.example".
  if (domain.ends_with('.')) domain.remove_suffix(1);
  if (domain.empty() || !model::is_valid_utf8(domain)) return std::nullopt;
  std::string lower(domain);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // The placeholder test ignores A-Z case, but the domain comes back in its own case:
  // "pc.LocalDomain" gives none, while "pc.Corp.Example" gives "Corp.Example".
  if (lower == "localdomain") return std::nullopt;
  return std::string(domain);
}

std::optional<std::string> host_dns_domain() {
  char name[HOST_NAME_MAX + 1] = {};
  // Passing one byte less than the zeroed buffer keeps its last byte a terminator even when the
  // name is truncated.
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return std::nullopt;
  if (std::string_view(name).find('.') != std::string_view::npos) return domain_of_host_name(name);
  const std::optional<std::string> full = canonical_name(name);
  if (!full) return std::nullopt;
  return domain_of_host_name(*full);
}

std::optional<SrvRecord> preferred_srv_record(std::span<const SrvRecord> records) {
  const SrvRecord* best = nullptr;
  for (const SrvRecord& record : records) {
    if (record.target.empty()) continue;
    // A later record replaces the best one only when it is strictly better, so full ties keep the
    // earliest. Of (priority 10, weight 50), (5, 0) and (5, 20), the first wins at first, the
    // second replaces it on priority, and the third replaces that on weight.
    if (best == nullptr || record.priority < best->priority ||
        (record.priority == best->priority && record.weight > best->weight)) {
      best = &record;
    }
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

std::optional<std::string> controller_from_dns(const DnsResolver& resolver, std::string_view domain) {
  const std::vector<SrvRecord> records = resolver.lookup_srv(fmt::format("_ldap._tcp.dc._msdcs.{}", domain));
  std::optional<SrvRecord> best = preferred_srv_record(records);
  if (!best || !model::is_valid_utf8(best->target)) return std::nullopt;
  return std::move(best->target);
}

std::optional<std::string> HostDiscoverySource::current_user() const { return signed_in_user(); }

std::optional<std::string> HostDiscoverySource::dns_domain() const {
  // The outer optional records whether the lookup has run, so a machine without a domain is also
  // looked up only once.
  if (!dns_domain_) dns_domain_ = host_dns_domain();
  return *dns_domain_;
}

std::optional<DomainControllerInfo> HostDiscoverySource::query_domain_controller(std::uint32_t flags) const {
  // When winbind runs, its answer is final even when it is none; DNS is not tried after it.
  if (winbind_running()) return winbind_locate_domain_controller(flags);
  // A lookup without the DNS-name flag, such as the flat-name one, cannot be answered from SRV
  // records and gives none.
  if ((flags & kReturnDnsName) == 0) return std::nullopt;
  const std::optional<std::string> domain = dns_domain();
  if (!domain || domain->empty()) return std::nullopt;
  std::optional<std::string> controller = controller_from_dns(resolver_, *domain);
  if (!controller) return std::nullopt;
  // The domain reported is the machine's DNS domain, not a name taken from the SRV answer.
  return DomainControllerInfo{std::move(*controller), *domain};
}

}  // namespace vexa::core::auth
