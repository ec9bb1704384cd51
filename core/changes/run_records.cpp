/*
 * Maps the audit-trail enumerations to and from their stored texts, and builds the JSON objects of
 * runs, changes, audit entries and progress. Each enumeration has one table: text_of reads it by
 * the enumerator's number and parse_of searches it for an exact text, so both directions always
 * agree. The to_json functions insert keys in a fixed order into ordered_json objects, so the
 * output keeps that order. The Run form nests its counts and leaves out directory_id.
 */
#include "core/changes/run_records.hpp"

#include <array>
#include <cstdlib>
#include <utility>

namespace vexa::core::changes {
namespace {

// Each table is indexed by the enumeration's number.
constexpr std::array<std::string_view, 7> kChangeStateTexts{
    "pending", "applied", "conflict", "failed", "rolledBack", "rollbackConflict", "rollbackFailed",
};
constexpr std::array<std::string_view, 3> kRunActionTexts{"apply", "rollback", "redo"};
constexpr std::array<std::string_view, 3> kAuditResultTexts{"success", "conflict", "failed"};
constexpr std::array<std::string_view, 6> kRunStatusTexts{
    "inProgress", "applied", "partiallyApplied", "rolledBack", "partiallyRolledBack", "failed",
};

// Looks the text up by the underlying number. A value with no table entry, such as ChangeState
// cast from 9, aborts the process instead of reading past the table.
template <class Enum, std::size_t N>
std::string_view text_of(const std::array<std::string_view, N>& texts, Enum value) {
  const auto index = static_cast<std::size_t>(std::to_underlying(value));
  if (index >= N) std::abort();  // an enumerator outside its declaration
  return texts[index];
}

// Does a linear, case-sensitive search in which the matching position becomes the enumerator, so
// each table's order must follow its enumeration's numbering. For example, "applied" gives
// ChangeState 1 and "Applied" gives none.
template <class Enum, std::size_t N>
std::optional<Enum> parse_of(const std::array<std::string_view, N>& texts, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i) {
    if (texts[i] == text) return static_cast<Enum>(i);
  }
  return std::nullopt;
}

// Writes an absent text as JSON null rather than as an empty string, so a reader can tell none
// from empty.
nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

}  // namespace

std::string_view change_state_text(ChangeState state) { return text_of(kChangeStateTexts, state); }
std::optional<ChangeState> parse_change_state(std::string_view text) {
  return parse_of<ChangeState>(kChangeStateTexts, text);
}

std::string_view run_action_text(RunAction action) { return text_of(kRunActionTexts, action); }
std::optional<RunAction> parse_run_action(std::string_view text) { return parse_of<RunAction>(kRunActionTexts, text); }

std::string_view audit_result_text(AuditResult result) { return text_of(kAuditResultTexts, result); }
std::optional<AuditResult> parse_audit_result(std::string_view text) {
  return parse_of<AuditResult>(kAuditResultTexts, text);
}

// Has only this direction: nothing in this file turns a status text back into a RunStatus.
std::string_view run_status_text(RunStatus status) { return text_of(kRunStatusTexts, status); }

nlohmann::ordered_json to_json(const RunCounts& counts) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["total"] = counts.total;
  out["pending"] = counts.pending;
  out["applied"] = counts.applied;
  out["conflict"] = counts.conflict;
  out["failed"] = counts.failed;
  out["rolledBack"] = counts.rolled_back;
  out["rollbackConflict"] = counts.rollback_conflict;
  out["rollbackFailed"] = counts.rollback_failed;
  return out;
}

// Leaves out directory_id. Status is written as its text, so RunStatus::PartiallyApplied becomes
// "partiallyApplied".
nlohmann::ordered_json to_json(const Run& run) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = run.id;
  out["projectId"] = run.project_id;
  out["planId"] = run.plan_id;
  out["planName"] = run.plan_name;
  out["snapshotId"] = run.snapshot_id;
  out["domain"] = run.domain;
  out["executedBy"] = run.executed_by;
  out["createdAt"] = run.created_at;
  out["finishedAt"] = optional_text(run.finished_at);
  out["counts"] = to_json(run.counts);
  out["status"] = run_status_text(run.status);
  return out;
}

// Includes ou even though it is computed on read, not stored.
nlohmann::ordered_json to_json(const RunChange& change) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = change.id;
  out["runId"] = change.run_id;
  out["userDn"] = change.user_dn;
  out["displayName"] = change.display_name;
  out["ou"] = change.ou;
  out["attribute"] = change.attribute;
  out["oldValue"] = change.old_value;
  out["newValue"] = change.new_value;
  out["groupId"] = change.group_id;
  out["targetAdded"] = change.target_added;
  out["state"] = change_state_text(change.state);
  out["message"] = optional_text(change.message);
  out["updatedAt"] = change.updated_at;
  return out;
}

nlohmann::ordered_json to_json(const AuditEntry& entry) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = entry.id;
  out["runId"] = entry.run_id;
  out["changeId"] = entry.change_id;
  out["timestamp"] = entry.timestamp;
  out["action"] = run_action_text(entry.action);
  out["executedBy"] = entry.executed_by;
  out["userDn"] = entry.user_dn;
  out["displayName"] = entry.display_name;
  out["attribute"] = entry.attribute;
  out["beforeValue"] = entry.before_value;
  out["afterValue"] = entry.after_value;
  out["groupId"] = entry.group_id;
  out["result"] = audit_result_text(entry.result);
  out["message"] = optional_text(entry.message);
  return out;
}

nlohmann::ordered_json to_json(const RunProgress& progress) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["runId"] = progress.run_id;
  out["action"] = run_action_text(progress.action);
  out["done"] = progress.done;
  out["total"] = progress.total;
  return out;
}

// Returns to_json(run) unchanged, so every caller of this gets the same form.
nlohmann::ordered_json serialize_run_summary(const Run& run) { return to_json(run); }

}  // namespace vexa::core::changes
