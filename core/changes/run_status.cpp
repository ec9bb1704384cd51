/*
 * Turns the comma-joined state texts of a run's changes into counts, and the counts plus the
 * finish time into the run's status. map_run_row calls count_change_states and then
 * derive_run_status on the same row.
 */
#include "core/changes/run_status.hpp"

namespace vexa::core::changes {
namespace {

// Sends an unknown text (none) to failed. The fall-through after the switch also gives failed;
// only a value outside the enumeration reaches it.
std::uint32_t& counter_of(RunCounts& counts, std::optional<ChangeState> state) {
  if (!state) return counts.failed;
  switch (*state) {
    case ChangeState::Pending: return counts.pending;
    case ChangeState::Applied: return counts.applied;
    case ChangeState::Conflict: return counts.conflict;
    case ChangeState::Failed: return counts.failed;
    case ChangeState::RolledBack: return counts.rolled_back;
    case ChangeState::RollbackConflict: return counts.rollback_conflict;
    case ChangeState::RollbackFailed: return counts.rollback_failed;
  }
  return counts.failed;
}

}  // namespace

RunCounts count_change_states(std::string_view joined_states) {
  RunCounts counts;
  while (!joined_states.empty()) {
    const std::size_t comma = joined_states.find(',');
    const std::string_view entry = joined_states.substr(0, comma);
    // Ends the loop when no comma is left. For example, "applied,,pending," yields "applied", a
    // skipped empty entry, then "pending", so total is 2.
    joined_states = comma == std::string_view::npos ? std::string_view{} : joined_states.substr(comma + 1);
    if (entry.empty()) continue;
    ++counts.total;
    ++counter_of(counts, parse_change_state(entry));
  }
  return counts;
}

RunStatus derive_run_status(const RunCounts& counts, const std::optional<std::string>& finished_at) {
  if (!finished_at || counts.pending > 0) return RunStatus::InProgress;
  // 64-bit sums: three u32 counters cannot overflow them.
  const std::uint64_t may_hold_new = std::uint64_t{counts.applied} + counts.rollback_conflict + counts.rollback_failed;
  // With 3 rolledBack and 2 conflict, X is 0 and the result is RolledBack. Adding 1
  // rollbackConflict makes it PartiallyRolledBack.
  if (counts.rolled_back > 0) return may_hold_new == 0 ? RunStatus::RolledBack : RunStatus::PartiallyRolledBack;
  if (may_hold_new == 0) return RunStatus::Failed;
  return std::uint64_t{counts.conflict} + counts.failed == 0 ? RunStatus::Applied : RunStatus::PartiallyApplied;
}

}  // namespace vexa::core::changes
