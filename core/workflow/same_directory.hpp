#pragma once
// The same-directory guard: data read from one directory (a snapshot, a run) is never applied to,
// rolled back in or redone in another. Pure; any thread.

#include <optional>
#include <string_view>

#include "core/model/core_error.hpp"

namespace vexa::core::workflow {

// The names of the directory that is connected: its provider text ("demo" or "activeDirectory"),
// its domain and its base DN.
struct ConnectedDirectory {
  std::string_view provider;
  std::string_view domain;
  std::string_view base_dn;
};

// Passes when the stored provider text is the connected directory's ("demo" or "activeDirectory", exact),
// the stored domain equals the connection's domain ignoring the case of A-Z only, and, when a
// stored base DN is given, it equals the connection's base DN by the same rule. The server is never
// compared.
//
// An empty domain identifies no directory: when either domain is empty the guard fails, so two
// directories that both lack a domain can never pass as one another.
//
// Failure: Validation "This data belongs to '{stored domain}' but the current connection is
// '{connection domain}'. Connect to the matching directory." — the domains only, also when they
// match and the base DN is what differs.
// Validation "This data belongs to '{stored_domain}' but the current connection is
// '{connected_domain}'. Connect to the matching directory."
CoreError directory_mismatch(std::string_view stored_domain, std::string_view connected_domain);

Result<void> ensure_same_directory(std::string_view stored_provider, std::string_view stored_domain,
                                   std::optional<std::string_view> stored_base_dn, const ConnectedDirectory& connected);

}  // namespace vexa::core::workflow
