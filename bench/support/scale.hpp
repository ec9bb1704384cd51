#pragma once
// The sizes at which the benchmarks work: the full ones, at which their figures are read, and the
// short form (VEXA_BENCH_SCALE=smoke, which `bench/run --smoke` sets), at which every benchmark does
// all of its work once on small data, so that CI sees a benchmark that can no longer do it fail.
// The short form's figures say nothing about speed.

#include <cstddef>
#include <string_view>

#include "bench/support/outcome.hpp"

namespace vexa::bench {

struct Scale {
  std::string_view name;
  // Whether the figures are set against their goals: at the short form's sizes they say nothing.
  bool judged;
  // The demo-like directory of the snapshot, pages and executor benchmarks, and its plan.
  std::size_t users;
  std::size_t department_values;
  std::size_t groups;
  std::size_t sources_per_group;
  // The run that the executor executes and the pages show.
  std::size_t run_changes;
  // The project whose runs recorded changes, of which a snapshot's read is timed.
  std::size_t recorded_runs;
  std::size_t changes_per_recorded_run;
  // The test slapd: the users that read_directory reads, and those of the apply. The fixture deals
  // six departments round-robin over its generated users, so that a sixth of the apply's users
  // (none of its three named ones) are in "Marketing": the apply's changes.
  std::size_t ldap_read_users;
  std::size_t ldap_apply_users;
  std::size_t ldap_changes;
};

inline constexpr Scale kFullScale{
    .name = "full",
    .judged = true,
    .users = 100'000,
    .department_values = 5'000,
    .groups = 300,
    .sources_per_group = 10,
    .run_changes = 5'000,
    .recorded_runs = 20,
    .changes_per_recorded_run = 5'000,
    .ldap_read_users = 20'000,
    .ldap_apply_users = 12'000,
    .ldap_changes = 2'000,
};

inline constexpr Scale kSmokeScale{
    .name = "smoke",
    .judged = false,
    .users = 2'000,
    .department_values = 120,
    .groups = 24,
    .sources_per_group = 5,
    .run_changes = 200,
    .recorded_runs = 2,
    .changes_per_recorded_run = 500,
    .ldap_read_users = 500,
    .ldap_apply_users = 600,
    .ldap_changes = 100,
};

// The scale that VEXA_BENCH_SCALE names: unset or "full", or "smoke"; any other value is a failure.
Outcome<Scale> bench_scale();

}  // namespace vexa::bench
