#pragma once
// The per-plan edit history: whole copies of a plan's group list, newest last. It lives in
// memory only, behind AppState's plan_history mutex; the caller holds that lock (and, for
// restore_plan_groups, the db lock taken before it).
//
// Invariant: a plan's undo and redo stacks together hold at most kHistoryLimit entries. An edit
// adds at most one entry and empties the redo stack; undo and redo only move entries.

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/model/records.hpp"
#include "core/storage/sqlite.hpp"

namespace vexa::core::history {

inline constexpr std::size_t kHistoryLimit = 100;

using GroupList = std::vector<model::NormGroup>;
using HistoryStacks = std::unordered_map<std::string, std::vector<GroupList>>;

struct PlanHistory {
  HistoryStacks undo;
  HistoryStacks redo;
};

struct HistoryState {
  bool can_undo = false;
  bool can_redo = false;

  bool operator==(const HistoryState&) const = default;
};

// {"canUndo":…,"canRedo":…}
std::string serialize_history_state(const HistoryState& state);

// After a successful group edit: `before` (the plan's list as read before the edit) goes on the
// undo stack, the oldest entry falls off past the limit, and the redo stack is dropped.
void push_plan_history(PlanHistory& history, const std::string& plan_id, GroupList before);

// Takes the newest entry of `from` and writes it back as the plan's groups in one transaction
// (ids and times as saved; the plan's updated_at moves), then pushes the list it replaced onto
// `to`. False, with nothing read or changed, when `from` has nothing for the plan. On failure
// the database and both stacks are as they were.
Result<bool> restore_plan_groups(storage::Database& db, const std::string& plan_id, HistoryStacks& from,
                                 HistoryStacks& to);

HistoryState history_state(const PlanHistory& history, std::string_view plan_id);

// Drops both stacks of a plan that was deleted.
void forget_plan(PlanHistory& history, const std::string& plan_id);

}  // namespace vexa::core::history
