/*
 * Chooses the benchmark scale from VEXA_BENCH_SCALE by exact, case-sensitive name comparison.
 */
#include "bench/support/scale.hpp"

#include <cstdlib>
#include <string>

#include <fmt/format.h>

namespace vexa::bench {

Outcome<Scale> bench_scale() {
  const char* named = std::getenv("VEXA_BENCH_SCALE");
  const std::string_view name = named != nullptr ? named : "";
  // An unset or empty variable selects the full scale, so a plain run measures at full size.
  if (name.empty() || name == kFullScale.name) return kFullScale;
  if (name == kSmokeScale.name) return kSmokeScale;
  return failure(fmt::format("VEXA_BENCH_SCALE is '{}': it must be '{}' or '{}'", name, kFullScale.name,
                             kSmokeScale.name));
}

}  // namespace vexa::bench
