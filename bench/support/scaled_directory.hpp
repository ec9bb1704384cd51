#pragma once
// A demo-like directory of any size, built deterministically from the demo directory's own
// generated users, and the plan groups the benchmarks run against it.
//
// User n takes the names, container and values of demo user n mod 1,200 (so the first 1,200
// users hold the demo's values and the values keep the demo tables' weights), with its own
// number in the DN and the account name. The department is spread over a given number of
// distinct values, as a large organisation has many: about half of the users keep their demo
// department, the others take the next value of a round over all of them, so every value is held.
// The demo's own generator is used as it is and never changed. The sizes the benchmarks use are
// their scale's (scale.hpp).

#include <cstddef>
#include <string>
#include <vector>

#include "core/ad/directory_provider.hpp"
#include "core/model/records.hpp"

namespace vexa::bench {

struct ScaledDirectory {
  std::vector<core::model::SnapshotUser> users;   // in generation order
  std::vector<std::string> department_values;     // every department value, in the order of the round
};

// `department_values` must be at least the number of distinct demo departments (31).
ScaledDirectory generate_scaled_directory(std::size_t user_count, std::size_t department_values);

// The connection record of the demo directory, for a provider that serves a scaled directory.
core::ad::Connection demo_like_connection();

// `group_count` groups of one plan that pass group validation: four groups of the demo kind
// (company, two cities, an office) and the rest over the department, each of those mapping
// `sources_per_group` department values to the first of them (trailing blanks removed).
std::vector<core::model::GroupDraft> scaled_plan_groups(const ScaledDirectory& directory, std::size_t group_count,
                                                        std::size_t sources_per_group);

}  // namespace vexa::bench
