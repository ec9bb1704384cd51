#include "core/auth/credential_cache.hpp"

#include <krb5.h>

#include <cstdint>
#include <memory>
#include <type_traits>

#include "core/model/text.hpp"

namespace vexa::core::auth {
namespace {

struct ContextFree {
  void operator()(krb5_context context) const { krb5_free_context(context); }
};
using Context = std::unique_ptr<std::remove_pointer_t<krb5_context>, ContextFree>;

// An object that belongs to the context that made it (a cache, a principal), released through
// that context.
template <class T, auto release>
class Owned {
 public:
  Owned(krb5_context context, T value) : context_(context), value_(value) {}
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() { release(context_, value_); }
  T get() const { return value_; }

 private:
  krb5_context context_;
  T value_;
};
using Cache = Owned<krb5_ccache, [](krb5_context context, krb5_ccache cache) { krb5_cc_close(context, cache); }>;
using Principal = Owned<krb5_principal, krb5_free_principal>;

// Whether `cache` holds a ticket whose end lies after `now`; configuration entries (which the
// library keeps in the cache as pseudo-tickets) are no tickets.
bool holds_live_ticket(krb5_context context, krb5_ccache cache, krb5_timestamp now) {
  krb5_cc_cursor cursor = nullptr;
  if (krb5_cc_start_seq_get(context, cache, &cursor) != 0) return false;
  bool live = false;
  krb5_creds creds{};
  while (!live && krb5_cc_next_cred(context, cache, &cursor, &creds) == 0) {
    // Kerberos times are 32-bit counts that wrap in 2106, not 2038: compared unsigned.
    live = !krb5_is_config_principal(context, creds.server) &&
           static_cast<std::uint32_t>(creds.times.endtime) > static_cast<std::uint32_t>(now);
    krb5_free_cred_contents(context, &creds);
  }
  krb5_cc_end_seq_get(context, cache, &cursor);
  return live;
}

}  // namespace

std::optional<std::string> credential_cache_principal() {
  krb5_context raw_context = nullptr;
  if (krb5_init_context(&raw_context) != 0) return std::nullopt;
  const Context context(raw_context);

  krb5_ccache raw_cache = nullptr;
  if (krb5_cc_default(context.get(), &raw_cache) != 0) return std::nullopt;
  const Cache cache(context.get(), raw_cache);

  krb5_principal raw_principal = nullptr;
  if (krb5_cc_get_principal(context.get(), cache.get(), &raw_principal) != 0) return std::nullopt;
  const Principal principal(context.get(), raw_principal);

  krb5_timestamp now = 0;
  if (krb5_timeofday(context.get(), &now) != 0) return std::nullopt;
  if (!holds_live_ticket(context.get(), cache.get(), now)) return std::nullopt;

  char* name = nullptr;
  if (krb5_unparse_name(context.get(), principal.get(), &name) != 0) return std::nullopt;
  std::optional<std::string> text;
  if (name != nullptr && *name != '\0' && model::is_valid_utf8(name)) text.emplace(name);
  krb5_free_unparsed_name(context.get(), name);
  return text;
}

}  // namespace vexa::core::auth
