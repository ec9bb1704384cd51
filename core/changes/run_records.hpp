#pragma once
// The records of the audit trail: a run (one execution of a plan against the directory), its
// changes, the audit entries the executor writes for them, and the progress report of an
// execution; with their enumerations, the texts those are stored and written as, and the JSON
// forms of the replies.
//
// Plain values that own their texts. The state, action and result texts are a stored format (the
// columns `run_changes.state`, `audit_log.action` and `audit_log.result`), so the functions here
// are the only place that spells them. Every function is pure and may be called from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vexa::core::changes {

// The state of one run change. The order is the numbering of the states.
enum class ChangeState : std::uint8_t {
  Pending = 0,           // created with the run, not executed yet
  Applied = 1,           // the new value was written (apply or redo)
  Conflict = 2,          // apply or redo found the value changed, or the directory reported a conflict
  Failed = 3,            // apply or redo could not read or write the directory
  RolledBack = 4,        // the old value was written back
  RollbackConflict = 5,  // rollback found the value changed, or the directory reported a conflict
  RollbackFailed = 6,    // rollback could not read or write the directory
};

// What an execution does with a run's changes.
enum class RunAction : std::uint8_t { Apply = 0, Rollback = 1, Redo = 2 };

// The outcome of one executed change, as the audit log records it.
enum class AuditResult : std::uint8_t { Success = 0, Conflict = 1, Failed = 2 };

// The state of a run as a whole; derived from its changes and its finish time, never stored.
enum class RunStatus : std::uint8_t {
  InProgress = 0,
  Applied = 1,
  PartiallyApplied = 2,
  RolledBack = 3,
  PartiallyRolledBack = 4,
  Failed = 5,
};

// "pending", "applied", "conflict", "failed", "rolledBack", "rollbackConflict", "rollbackFailed".
std::string_view change_state_text(ChangeState state);
// The inverse of change_state_text, case-sensitive; none for any other text.
std::optional<ChangeState> parse_change_state(std::string_view text);

// "apply", "rollback", "redo".
std::string_view run_action_text(RunAction action);
std::optional<RunAction> parse_run_action(std::string_view text);

// "success", "conflict", "failed".
std::string_view audit_result_text(AuditResult result);
std::optional<AuditResult> parse_audit_result(std::string_view text);

// "inProgress", "applied", "partiallyApplied", "rolledBack", "partiallyRolledBack", "failed".
std::string_view run_status_text(RunStatus status);

// A run's changes counted by state; `total` is the sum of the others.
struct RunCounts {
  std::uint32_t total = 0;
  std::uint32_t pending = 0;
  std::uint32_t applied = 0;
  std::uint32_t conflict = 0;
  std::uint32_t failed = 0;
  std::uint32_t rolled_back = 0;
  std::uint32_t rollback_conflict = 0;
  std::uint32_t rollback_failed = 0;

  bool operator==(const RunCounts&) const = default;
};

// The summary of one run, as a read of `runs` gives it.
struct Run {
  std::int64_t id = 0;
  std::string project_id;
  std::string plan_id;
  std::string plan_name;  // the plan's name when the run was created
  std::int64_t snapshot_id = 0;
  std::string domain;       // the connection's domain when the run was created
  std::string executed_by;  // the connection's identity when the run was created
  std::string created_at;
  std::optional<std::string> finished_at;  // the end of the last complete pass; none before the first
  RunCounts counts;                        // counted from the changes' states when read
  RunStatus status = RunStatus::InProgress;
  // The identity of the directory the run was made on (ad::Connection::directory_id); not part
  // of the run's JSON form.
  std::string directory_id;

  bool operator==(const Run&) const = default;
};

// One change of a run: one value of one user, replaced by its group's target value.
struct RunChange {
  std::int64_t id = 0;  // ascending in the order of creation
  std::int64_t run_id = 0;
  std::string user_dn;
  std::string display_name;
  std::string ou;  // the container of user_dn; computed when read, never stored
  std::string attribute;
  std::string old_value;
  std::string new_value;
  std::string group_id;
  // Whether the last apply or redo added new_value itself (its modification was applied and
  // included the addition). A rollback removes new_value only when this is set, so that a value
  // that was already there in another case is never taken away.
  bool target_added = false;
  ChangeState state = ChangeState::Pending;
  std::optional<std::string> message;  // why the last outcome is what it is; none after a success
  std::string updated_at;

  bool operator==(const RunChange&) const = default;
};

// One row of the audit log: one executed change.
struct AuditEntry {
  std::int64_t id = 0;
  std::int64_t run_id = 0;
  std::int64_t change_id = 0;
  std::string timestamp;
  RunAction action = RunAction::Apply;
  std::string executed_by;  // the identity of the connection of this execution
  std::string user_dn;
  std::string display_name;
  std::string attribute;
  std::string before_value;  // apply and redo: the old value; rollback: the new value
  std::string after_value;   // apply and redo: the new value; rollback: the old value
  std::string group_id;
  AuditResult result = AuditResult::Success;
  std::optional<std::string> message;

  bool operator==(const AuditEntry&) const = default;
};

// One change of a new run, as the preview planned it.
struct NewRunChange {
  std::string user_dn;
  std::string display_name;
  std::string attribute;
  std::string old_value;
  std::string new_value;
  std::string group_id;

  bool operator==(const NewRunChange&) const = default;
};

// What create_run stores: the run's own columns and its changes in execution order.
struct NewRun {
  std::string project_id;
  std::string plan_id;
  std::string plan_name;
  std::int64_t snapshot_id = 0;
  std::string domain;
  std::string executed_by;
  std::vector<NewRunChange> changes;
  // The identity of the directory the run is made on (ad::Connection::directory_id).
  std::string directory_id;

  bool operator==(const NewRun&) const = default;
};

// How far an execution is: `done` of its `total` changes are executed and recorded.
struct RunProgress {
  std::int64_t run_id = 0;
  RunAction action = RunAction::Apply;
  std::uint32_t done = 0;
  std::uint32_t total = 0;

  bool operator==(const RunProgress&) const = default;
};

// JSON objects with every key in field order (`counts` nested with its eight keys); enumerations
// as their texts, absent texts as null. Texts must be valid UTF-8 for the value to be dumped
// (model::dump_json checks that).
nlohmann::ordered_json to_json(const RunCounts& counts);
nlohmann::ordered_json to_json(const Run& run);
nlohmann::ordered_json to_json(const RunChange& change);
nlohmann::ordered_json to_json(const AuditEntry& entry);
// The payload of the event "run-progress": runId, action, done, total.
nlohmann::ordered_json to_json(const RunProgress& progress);

// The JSON form of every reply that holds a run.
nlohmann::ordered_json serialize_run_summary(const Run& run);

}  // namespace vexa::core::changes
