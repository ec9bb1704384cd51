/*
 * Keeps per-plan undo and redo stacks of whole group lists in memory and writes a saved list back
 * to the database. An edit pushes the list read before it onto undo and clears redo.
 * restore_plan_groups moves one entry from one stack to the other: it writes the entry as the
 * plan's groups and saves the list it replaced on the opposite stack, so one function serves both
 * directions by the order of its stack arguments.
 */
#include "core/history/plan_history.hpp"

#include "core/model/ids.hpp"
#include "core/model/records_json.hpp"
#include "core/model/try.hpp"
#include "core/storage/queries.hpp"

namespace vexa::core::history {
namespace {

// A plan with no map entry and a plan whose stack was emptied by pops both count as having
// nothing.
bool has_entries(const HistoryStacks& stacks, std::string_view plan_id) {
  const auto it = stacks.find(std::string(plan_id));
  return it != stacks.end() && !it->second.empty();
}

// Replaces the plan's groups with `groups` in one transaction.
Result<void> write_plan_groups(storage::Database& db, const std::string& plan_id, const GroupList& groups) {
  // The delete and every insert commit together with the plan's touch, so the old groups are never
  // half replaced by the new ones.
  VEXA_TRY(storage::Transaction tx, storage::Transaction::begin(db));
  {
    VEXA_TRY(storage::Statement del, db.prepare("DELETE FROM norm_groups WHERE plan_id = ?1"));
    VEXA_CHECK(del.bind(1, std::string_view(plan_id)));
    VEXA_CHECK(del.run());
  }
  VEXA_TRY(storage::Statement insert,
           db.prepare("INSERT INTO norm_groups (id, plan_id, attribute, source_values, target_value, created_at, "
                      "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"));
  for (const model::NormGroup& group : groups) {
    VEXA_TRY(const std::string values, model::serialize_source_values(group.source_values));
    // Reset before each row's binds, so the one prepared insert is reused for every group.
    insert.reset();
    VEXA_CHECK(insert.bind(1, std::string_view(group.id)));
    VEXA_CHECK(insert.bind(2, std::string_view(plan_id)));
    VEXA_CHECK(insert.bind(3, std::string_view(group.attribute)));
    VEXA_CHECK(insert.bind(4, std::string_view(values)));
    VEXA_CHECK(insert.bind(5, std::string_view(group.target_value)));
    VEXA_CHECK(insert.bind(6, std::string_view(group.created_at)));
    VEXA_CHECK(insert.bind(7, std::string_view(group.updated_at)));
    VEXA_CHECK(insert.run());
  }
  VEXA_CHECK(storage::touch_plan(db, plan_id));
  return tx.commit();
}

}  // namespace

std::string serialize_history_state(const HistoryState& state) {
  return std::string("{\"canUndo\":") + (state.can_undo ? "true" : "false") +
         ",\"canRedo\":" + (state.can_redo ? "true" : "false") + "}";
}

void push_plan_history(PlanHistory& history, const std::string& plan_id, GroupList before) {
  std::vector<GroupList>& stack = history.undo[plan_id];
  stack.push_back(std::move(before));
  // Dropping the front removes the oldest entry first: with 100 entries saved, a 101st push
  // discards the earliest edit.
  if (stack.size() > kHistoryLimit) stack.erase(stack.begin());
  history.redo.erase(plan_id);
}

Result<bool> restore_plan_groups(storage::Database& db, const std::string& plan_id, HistoryStacks& from,
                                 HistoryStacks& to) {
  const auto source = from.find(plan_id);
  if (source == from.end() || source->second.empty()) return false;

  // The entry stays on its stack until the write has succeeded, so a failure changes nothing.
  const GroupList& saved = source->second.back();
  // The current list is read before the write so that it can go onto `to`, letting the opposite
  // operation return to it.
  VEXA_TRY(GroupList current, storage::list_plan_groups(db, plan_id));
  VEXA_CHECK(write_plan_groups(db, plan_id, saved));
  source->second.pop_back();
  to[plan_id].push_back(std::move(current));
  return true;
}

HistoryState history_state(const PlanHistory& history, std::string_view plan_id) {
  return {has_entries(history.undo, plan_id), has_entries(history.redo, plan_id)};
}

void forget_plan(PlanHistory& history, const std::string& plan_id) {
  history.undo.erase(plan_id);
  history.redo.erase(plan_id);
}

}  // namespace vexa::core::history
