#include "core/workflow/distinct_values.hpp"

#include <algorithm>
#include <unordered_set>

namespace vexa::core::workflow {
namespace {

// Up to this many values a scan of the few already kept is cheaper than hashing.
constexpr std::size_t kLinearLimit = 8;

}  // namespace

void first_occurrences(std::span<const std::string> values, std::vector<std::string_view>& out) {
  out.clear();
  if (values.size() <= kLinearLimit) {
    for (const std::string& value : values) {
      if (std::ranges::find(out, std::string_view(value)) == out.end()) out.emplace_back(value);
    }
    return;
  }
  std::unordered_set<std::string_view> seen;
  seen.reserve(values.size());
  for (const std::string& value : values) {
    if (seen.insert(value).second) out.emplace_back(value);
  }
}

}  // namespace vexa::core::workflow
