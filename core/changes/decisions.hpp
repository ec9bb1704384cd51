#pragma once
// The executor's decisions, as pure functions of what it read: whether a change may be made and
// with which modification (decide_forward, decide_rollback), who holds each value of an object's
// attribute by the program's own successes (Claims), what values read later say of a modification
// that was sent (verdict_of), and what is done with a send for each verdict (settlement_of).
// The executor (executor.cpp) reads, calls these, sends and records; README.md beside this file
// says how the pieces fit. Everything here is pure and may be called from any thread.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/changes/run_records.hpp"
#include "core/model/core_error.hpp"

namespace vexa::core::changes {

// The one request a change makes of the directory: remove one value, add one, or both at once.
// The texts point into the change it was decided for.
struct Modification {
  std::optional<std::string_view> remove;
  std::optional<std::string_view> add;

  bool operator==(const Modification&) const = default;
};

// What one execution made of one change.
struct ChangeOutcome {
  ChangeState state = ChangeState::Pending;
  bool target_added = false;
  std::optional<std::string> message;

  bool operator==(const ChangeOutcome&) const = default;
};

// The three outcome states of one mode: made, conflict, failed.
struct ModeStates {
  ChangeState made;
  ChangeState conflict;
  ChangeState failed;
};
const ModeStates& states_of(RunAction mode);

// The states each mode carries out: apply the pending ones; rollback the applied,
// rollbackConflict and rollbackFailed ones; redo the pending, conflict, failed and rolledBack ones.
bool selects(RunAction mode, ChangeState state);

// What an execution decided for a change from the values it read: an outcome reached without the
// directory, or a modification to send with the change's targetAdded once it is in effect.
struct Decision {
  ChangeOutcome outcome;  // when nothing is to be sent
  std::optional<Modification> modification;
  bool target_added_if_made = false;
  // The targetAdded recorded when the modification is refused: the change keeps what its earlier
  // successes added (an undo of another change weighs it).
  bool target_added_if_not = false;

  bool operator==(const Decision&) const = default;
};

// Who holds each value of one object's attribute, by the program's own successes on it (its audit
// trail replayed in order). A holder is a change whose modification put the value there or relied
// on it being there, or kOutside: anyone but the program (whoever held the value before the program
// first touched it, or put it back by hand since). The directory holds a value once however many
// hold it: an apply or redo that takes it away takes it from all of them, its undo gives it back to
// all of them, and an undo takes its own value away only when no one else holds it too.
//
// Values are told apart byte for byte, as the undo's own test is: a change whose target was there
// in another case did not add it and names a value that the directory does not hold.
class Claims {
 public:
  static constexpr std::int64_t kOutside = 0;

  // One success of the audit trail on the object's attribute.
  struct Success {
    std::int64_t change_id = 0;
    bool rollback = false;
    std::string old_value;
    std::string new_value;
    bool target_added = false;  // what that execution added (an undo: what it took away)
  };

  void replay(const Success& success);

  // Whether the program has done anything to `value` (before that, nothing is known of it).
  bool knows(const std::string& value) const { return held_.contains(value); }
  // The holders of `value`; none when nobody holds it (taken away) or it is not known.
  const std::set<std::int64_t>& held(const std::string& value) const;
  // The value is gone, and the last thing the program did to it was an undo that took it away.
  bool taken_by_undo(const std::string& value) const;

 private:
  std::set<std::int64_t>& holders(const std::string& value);

  std::map<std::string, std::set<std::int64_t>> held_;
  // For each change, whom its last apply or redo took each value from.
  std::map<std::int64_t, std::map<std::string, std::set<std::int64_t>>> taken_;
  std::map<std::string, bool> undone_;
};

// Apply and redo: the old value must still be there exactly (else conflict, nothing sent); it is
// removed, and the new value added unless another value equals it ignoring case.
Decision decide_forward(std::span<const std::string> current, const RunChange& change);

// Rollback: the new value must still be there exactly, and be one that this change put there or
// relied on (by `claims`, when the change has a success among them; none otherwise), and the old
// value must not be back in any case unless the program gave it back itself (another change's
// undo); else rollbackConflict and nothing is sent. The new value is taken away only when the
// change added it and no one else holds it; the old one is added unless it is there. A change that
// found its new value there (targetAdded unset) gives its old value back also when the new one is
// gone because the program's own undo of the change that had added it took it away since. An undo
// that finds nothing left to do is made without a modification. targetAdded keeps its value.
Decision decide_rollback(std::span<const std::string> current, const RunChange& change, const Claims* claims);

// `values` in byte order, the form in which a send keeps the values it met.
std::vector<std::string> in_send_order(std::vector<std::string> values);

// `values` as `m` leaves them: the removed value gone (exactly), the added one there unless it is
// there already in some case; in byte order.
std::vector<std::string> with_modification(std::vector<std::string> values, const Modification& m);

// A modification that was handed to the directory, as the journal keeps it (send_journal.hpp).
struct Send {
  std::int64_t id = 0;
  std::int64_t change_id = 0;
  RunAction action = RunAction::Apply;
  bool target_added = false;  // the change's targetAdded once the modification is in effect
  std::string executed_by;
  std::vector<std::string> values_met;  // in byte order, read right before it was sent

  bool operator==(const Send&) const = default;
};

// The modification a send of `change` stands for: apply and redo remove the old value and add the
// new one when target_added; a rollback removes the new one when target_added and adds the old one.
Modification sent_modification(const RunChange& change, const Send& send);

// What values read after a send say of its modification.
enum class Verdict : std::uint8_t {
  InEffect,     // the values are exactly as it leaves them, or it replaced one value by another
                // among others that someone else changed since (its removed value gone, its added
                // one there that was not)
  NotInEffect,  // the values are exactly as it met them, or the object is gone
  Undecided,    // someone else changed them since, and they do not tell
  Unreadable,   // the directory cannot be read now
};
Verdict verdict_of(const Result<std::vector<std::string>>& values, const RunChange& change, const Send& send);

// Where a send is settled.
enum class Situation : std::uint8_t {
  // The turn of a change whose earlier execution sent a modification whose outcome was never
  // recorded (the process ended in between) or could not be told.
  OwnTurn,
  // Such a send of another change, on the values that the change whose turn it is is about to
  // touch: after that, nothing would tell its modification from what this change does.
  BeforeTouching,
  // Right after the directory answered this execution's modification with a failure that may have
  // come after it took effect (a time-out, a lost connection).
  AfterFailedAnswer,
  // A read of the whole directory during which no execution ran.
  DirectoryRead,
};

// What is done with a send.
enum class Settlement : std::uint8_t {
  RecordMade,    // the change is recorded as made by the send's action, under the send's identity
  RecordFailed,  // (AfterFailedAnswer) the change is recorded as failed, the send closed
  RecordUnknown, // (AfterFailedAnswer) recorded as failed, saying that the directory may have applied
                 // it; the send stays open for an execution that can tell
  Close,         // the send is closed: the change keeps its recorded state and is decided on the
                 // values as they are
  KeepOpen,      // the send stays for an execution that can tell; the change is decided by its
                 // recorded state on the values as they are (not at all when they cannot be read),
                 // and a modification it then sends supersedes the send
};

// The one table from (situation, verdict) to what is done; see README.md beside this file.
Settlement settlement_of(Situation situation, Verdict verdict);

}  // namespace vexa::core::changes
