#pragma once
// The DNS seam of domain discovery: SRV lookups through an interface, so that tests can answer
// them themselves or point the real resolver at a DNS server of their own on loopback.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vexa::core::auth {

struct SrvRecord {
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
  std::uint16_t port = 0;
  std::string target;  // host name without the final dot; empty for the root (".": no such service)

  bool operator==(const SrvRecord&) const = default;
};

// Answers SRV queries. Implementations may be used from several threads at once.
class DnsResolver {
 public:
  virtual ~DnsResolver() = default;
  // The SRV records of the answer for `name` (queried as given, no search list), in answer order;
  // empty when there is no answer, the name does not exist or no server could be reached.
  virtual std::vector<SrvRecord> lookup_srv(const std::string& name) const = 0;
};

// The C library's stub resolver (res_nquery) with a resolver state of its own per lookup.
class SystemDnsResolver final : public DnsResolver {
 public:
  // Uses the machine's configuration (/etc/resolv.conf and the RES_OPTIONS environment).
  SystemDnsResolver() = default;
  // Asks only the one IPv4 server at `address` and `port`; for tests with a server on loopback.
  SystemDnsResolver(std::string ipv4_address, std::uint16_t port) : server_(Server{std::move(ipv4_address), port}) {}

  std::vector<SrvRecord> lookup_srv(const std::string& name) const override;

 private:
  struct Server {
    std::string address;
    std::uint16_t port;
  };
  std::optional<Server> server_;
};

}  // namespace vexa::core::auth
