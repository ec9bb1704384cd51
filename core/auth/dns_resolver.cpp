#include "core/auth/dns_resolver.hpp"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <resolv.h>

#include <cstring>
#include <memory>

namespace vexa::core::auth {
namespace {

// A resolver state of our own, closed on every path.
class ResolverState {
 public:
  ResolverState() { std::memset(&state_, 0, sizeof state_); ready_ = res_ninit(&state_) == 0; }
  ~ResolverState() {
    if (ready_) res_nclose(&state_);
  }
  ResolverState(const ResolverState&) = delete;
  ResolverState& operator=(const ResolverState&) = delete;

  bool ready() const { return ready_; }
  res_state get() { return &state_; }

 private:
  struct __res_state state_;
  bool ready_ = false;
};

std::uint16_t read16(const unsigned char* at) {
  return static_cast<std::uint16_t>((static_cast<unsigned>(at[0]) << 8) | static_cast<unsigned>(at[1]));
}

// The SRV records of the answer section, in answer order; records of other types are skipped.
std::vector<SrvRecord> parse_srv_answer(const unsigned char* message, int length) {
  std::vector<SrvRecord> records;
  ns_msg parsed;
  if (ns_initparse(message, length, &parsed) != 0) return records;
  const int count = ns_msg_count(parsed, ns_s_an);
  for (int i = 0; i < count; ++i) {
    ns_rr rr;
    if (ns_parserr(&parsed, ns_s_an, i, &rr) != 0) break;
    if (rr.type != ns_t_srv || rr.rr_class != ns_c_in || rr.rdlength < 7) continue;
    char target[NS_MAXDNAME];
    if (dn_expand(ns_msg_base(parsed), ns_msg_end(parsed), rr.rdata + 6, target, sizeof target) < 0) continue;
    SrvRecord record{read16(rr.rdata), read16(rr.rdata + 2), read16(rr.rdata + 4), target};
    // dn_expand writes the root as "." and other names without the final dot: the root becomes "".
    if (record.target.ends_with('.')) record.target.pop_back();
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace

std::vector<SrvRecord> SystemDnsResolver::lookup_srv(const std::string& name) const {
  ResolverState state;
  if (!state.ready()) return {};
  if (server_) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server_->port);
    if (inet_pton(AF_INET, server_->address.c_str(), &address.sin_addr) != 1) return {};
    // An IPv4 entry in the first slot wins over any IPv6 server of the configuration.
    state.get()->nsaddr_list[0] = address;
    state.get()->nscount = 1;
  }
  // Big enough for any answer that fits a TCP message, which the resolver falls back to when a
  // UDP answer comes truncated.
  auto answer = std::make_unique<unsigned char[]>(NS_MAXMSG);
  const int length = res_nquery(state.get(), name.c_str(), ns_c_in, ns_t_srv, answer.get(), NS_MAXMSG);
  if (length < 0) return {};
  return parse_srv_answer(answer.get(), length);
}

}  // namespace vexa::core::auth
