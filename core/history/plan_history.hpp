#pragma once
// The per-plan edit history: whole copies of a plan's group list, newest last. It lives in
// memory only, behind AppState's plan_history mutex; the caller holds that lock (and, for
// restore_plan_groups, the db lock before it).

#include <string>
#include <unordered_map>
#include <vector>

#include "core/model/records.hpp"

namespace vexa::core::history {

using GroupList = std::vector<model::NormGroup>;
using HistoryStacks = std::unordered_map<std::string, std::vector<GroupList>>;

struct PlanHistory {
  HistoryStacks undo;
  HistoryStacks redo;
};

}  // namespace vexa::core::history
