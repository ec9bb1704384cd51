#include "core/workflow/same_directory.hpp"

#include <fmt/format.h>

#include "core/model/case_folding.hpp"

namespace vexa::core::workflow {

CoreError directory_mismatch(std::string_view stored_domain, std::string_view connected_domain) {
  return CoreError::validation(
      fmt::format("This data belongs to '{}' but the current connection is '{}'. Connect to the matching directory.",
                  stored_domain, connected_domain));
}

// An empty domain on either side never matches: it would let data of one directory without a
// domain pass as data of another.
Result<void> ensure_same_directory(std::string_view stored_provider, std::string_view stored_domain,
                                   std::optional<std::string_view> stored_base_dn, const ConnectedDirectory& connection) {
  const bool same = stored_provider == connection.provider && !stored_domain.empty() && !connection.domain.empty() &&
                    model::equal_ignoring_ascii_case(stored_domain, connection.domain) &&
                    (!stored_base_dn || model::equal_ignoring_ascii_case(*stored_base_dn, connection.base_dn));
  if (same) return {};
  return std::unexpected(directory_mismatch(stored_domain, connection.domain));
}

}  // namespace vexa::core::workflow
