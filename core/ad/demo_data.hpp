#pragma once
// The demo directory's sample data and its generator.
//
// The generator is deterministic: one 64-bit linear congruential state, seeded with 42 for every
// generation, and a fixed order of draws give the same 1,200 users with the same values on every
// call and every machine. Changing a table, a weight or the order of draws changes the demo
// directory that every installation shows, so none of them may change.

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/records.hpp"

namespace vexa::core::ad {

// The demo directory's names: a fictional DNS domain of two labels (the reserved .test domain, so
// it can never be a real directory), its base DN and its NetBIOS name.
inline constexpr std::string_view kDemoDnsDomain = "MUSTER.TEST";
inline constexpr std::string_view kDemoBaseDn = "DC=muster,DC=test";
inline constexpr std::string_view kDemoNetbiosDomain = "MUSTER";
inline constexpr std::string_view kDemoServer = "in-memory";
inline constexpr std::string_view kDemoAccount = "demo.admin";
inline constexpr std::size_t kDemoUserCount = 1200;

struct WeightedValue {
  std::string_view value;
  std::uint32_t weight;
};

// The generator's random source. Not shared: each generation owns one.
class DemoRandom {
 public:
  static constexpr std::uint64_t kSeed = 42;

  // Advances the state (state * 6364136223846793005 + 1442695040888963407, modulo 2^64) and
  // returns the new state shifted right by 33 bits, a value below 2^31.
  std::uint32_t step();
  // One step, modulo n (n > 0).
  std::uint32_t draw(std::uint32_t n);

  std::uint64_t state() const { return state_; }

 private:
  std::uint64_t state_ = kSeed;
};

// One step: r = output modulo the sum of the weights; the first row whose weight exceeds what is
// left of r is chosen, each row passed taking its weight off r. The table's sum must be positive.
std::string_view weighted_pick(DemoRandom& random, std::span<const WeightedValue> table);

// Stores the attribute as a list of one value, replacing any earlier list under that name.
void demo_set_attribute(std::map<std::string, std::vector<std::string>>& attributes, std::string_view name,
                        std::string_view value);

// The 1,200 demo users in generation order (n = 0 first).
std::vector<model::SnapshotUser> generate_demo_users();

}  // namespace vexa::core::ad
