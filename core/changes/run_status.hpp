#pragma once
// How a run's counts and status follow from the states of its changes. Pure; any thread.

#include <optional>
#include <string>
#include <string_view>

#include "core/changes/run_records.hpp"

namespace vexa::core::changes {

// Counts the comma-separated state texts (as group_concat joins them; empty entries skipped).
// An entry that is no state text is counted under `failed`: a summary shows every change, even
// one whose stored state this program does not know, and never as a success.
RunCounts count_change_states(std::string_view joined_states);

// In progress while the run has no finish time or any change is pending. Otherwise, with X the
// changes whose new value may still be in the directory (applied, rollbackConflict,
// rollbackFailed): rolled back (X = 0) or partially rolled back when any change was rolled back;
// else failed when X = 0 (also for a run without changes); else applied when nothing met a
// conflict or failed, partially applied when something did.
RunStatus derive_run_status(const RunCounts& counts, const std::optional<std::string>& finished_at);

}  // namespace vexa::core::changes
