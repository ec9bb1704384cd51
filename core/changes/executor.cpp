#include "core/changes/executor.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/changes/change_recorder.hpp"
#include "core/changes/notes.hpp"
#include "core/changes/runs_store.hpp"
#include "core/changes/values.hpp"
#include "core/model/ids.hpp"
#include "core/model/records_json.hpp"
#include "core/model/try.hpp"

namespace vexa::core::changes {
namespace {

using storage::Database;
using storage::Statement;

// The three outcome states of one mode.
struct ModeStates {
  ChangeState made;
  ChangeState conflict;
  ChangeState failed;
};

constexpr ModeStates kForwardStates{ChangeState::Applied, ChangeState::Conflict, ChangeState::Failed};
constexpr ModeStates kRollbackStates{ChangeState::RolledBack, ChangeState::RollbackConflict,
                                     ChangeState::RollbackFailed};

const ModeStates& states_of(RunAction mode) { return mode == RunAction::Rollback ? kRollbackStates : kForwardStates; }

// What an execution decided for a change after reading its values: an outcome reached without
// the directory's help, or a modification to send.
struct Decision {
  ChangeOutcome outcome;  // when nothing is to be sent
  std::optional<Modification> modification;
  // The change's targetAdded once the modification is in effect, and when it is not.
  bool target_added_if_made = false;
  bool target_added_if_not = false;
};

struct Executed {
  ChangeOutcome outcome;
  // The modification that is in effect in the directory because of this execution; none when
  // nothing was changed or whether anything was is unknown.
  std::optional<Modification> made;
  // The modification was sent and whether it took effect could not be established.
  bool unknown = false;
};

bool holds(std::span<const std::string> values, std::string_view value) {
  return std::ranges::find(values, value) != values.end();
}

// Whether a value other than `except` (exactly) is `value` written in some case.
bool holds_other_case(std::span<const std::string> values, std::string_view except, std::string_view value) {
  return std::ranges::any_of(
      values, [&](const std::string& v) { return v != except && values_equal_ignore_case(v, value); });
}

// The states each mode carries out.
bool selects(RunAction mode, ChangeState state) {
  using enum ChangeState;
  switch (mode) {
    case RunAction::Apply: return state == Pending;
    case RunAction::Rollback: return state == Applied || state == RollbackConflict || state == RollbackFailed;
    case RunAction::Redo: return state == Pending || state == Conflict || state == Failed || state == RolledBack;
  }
  return false;
}

// A modification the directory answered with Failed. A failure that came after the request was
// sent (a time-out, a dropped connection) leaves it open whether the directory applied it, so the
// values are read once more: a change that is in effect is recorded as made (otherwise a rollback
// would never undo it), one that is not is a plain failure, and one that cannot be told is a
// failure whose message says that the directory may have applied it; its note stays, so that the
// next execution of the run settles it.
Executed settle_failure(ad::DirectoryProvider& provider, const RunChange& change, const Decision& decision,
                        const SentNote& sent, const ModeStates& states, const std::string& text) {
  const Modification& m = *decision.modification;
  const Result<std::vector<std::string>> after = provider.read_values(change.user_dn, change.attribute);
  switch (verdict_of(after, change, sent)) {
    case Verdict::InEffect:
      return {{states.made, decision.target_added_if_made,
               fmt::format("The directory reported a failure ({}), but the change is in effect.", text)},
              m};
    case Verdict::NotInEffect: return {{states.failed, decision.target_added_if_not, text}, std::nullopt};
    case Verdict::Undecided:
    case Verdict::Unreadable: break;
  }
  return {{states.failed, decision.target_added_if_not,
           fmt::format("{}. The outcome is unknown: the directory may have applied this change.", text)},
          std::nullopt, true};
}

// Sends the decided modification, or returns the outcome reached without one.
Executed carry_out(ad::DirectoryProvider& provider, const RunChange& change, const Decision& decision,
                   const SentNote& sent, const ModeStates& states) {
  if (!decision.modification) return {decision.outcome, std::nullopt};
  const Modification& m = *decision.modification;
  const ad::ModifyOutcome answer = provider.modify(change.user_dn, change.attribute, m.remove, m.add);
  switch (answer.kind()) {
    case ad::ModifyOutcome::Kind::Applied: return {{states.made, decision.target_added_if_made, std::nullopt}, m};
    case ad::ModifyOutcome::Kind::Conflict:
      return {{states.conflict, decision.target_added_if_not, answer.message()}, std::nullopt};
    case ad::ModifyOutcome::Kind::Failed:
      return settle_failure(provider, change, decision, sent, states, answer.message());
  }
  std::abort();
}

// A decision that sends nothing: the outcome is reached from the values read.
Decision outcome_only(ChangeOutcome outcome) {
  Decision decision;
  decision.outcome = std::move(outcome);
  return decision;
}

// Apply and redo: old must still be there exactly; the new value is added unless it is already
// there in another case, so that no value is held twice. An outcome that makes nothing keeps the
// stored targetAdded: it tells what the change's earlier successes added, which the undos of
// other changes weigh (Claims).
Decision decide_forward(std::span<const std::string> current, const RunChange& change) {
  const ModeStates& states = kForwardStates;
  if (!holds(current, change.old_value)) {
    return outcome_only(
        {states.conflict, change.target_added,
         fmt::format("Expected '{}', current: {}. The value was changed outside this normalization run.",
                     change.old_value, format_value_list(current))});
  }
  const bool add_new = !holds_other_case(current, change.old_value, change.new_value);
  return {{},
          Modification{change.old_value, add_new ? std::optional<std::string_view>(change.new_value) : std::nullopt},
          add_new,
          change.target_added};
}

// Who holds each value of one object's attribute, by this program's own successes on it (its
// audit trail replayed): the changes whose modification put a value there, and 0 for whoever held
// it before the program first touched it. The directory holds a value once, however many hold
// it: an apply or redo that takes it away takes it from all of them, its undo gives it back to all
// of them, and a change's undo takes its own value away only when no one else holds it too.
class Claims {
 public:
  struct Success {
    std::int64_t change_id;
    bool rollback;
    std::string old_value;
    std::string new_value;
    bool target_added;
  };

  // Replays one success, in the order of the audit.
  void replay(const Success& e) {
    if (!e.rollback) {
      std::set<std::int64_t>& old_holders = holders(e.old_value);
      taken_[e.change_id][e.old_value] = old_holders;
      old_holders.clear();
      undone_[e.old_value] = false;
      if (e.target_added) {
        held_[e.new_value] = {e.change_id};
      } else if (holders(e.new_value).empty()) {
        held_[e.new_value] = {0};  // it found the value there: someone outside the program put it back
      }
      undone_[e.new_value] = false;
      return;
    }
    if (e.target_added) {
      std::set<std::int64_t>& new_holders = holders(e.new_value);
      new_holders.erase(e.change_id);
      if (new_holders.empty()) undone_[e.new_value] = true;
    }
    std::set<std::int64_t>& old_holders = holders(e.old_value);
    const auto taken = taken_[e.change_id].find(e.old_value);
    if (taken != taken_[e.change_id].end() && !taken->second.empty()) {
      old_holders.insert(taken->second.begin(), taken->second.end());
    } else {
      old_holders.insert(0);
    }
    undone_[e.old_value] = false;
  }

  // Whether the program has done anything to `value` (before that, nothing is known of it).
  bool knows(const std::string& value) const { return held_.contains(value); }
  const std::set<std::int64_t>& held(const std::string& value) const {
    static const std::set<std::int64_t> kNone;
    const auto found = held_.find(value);
    return found == held_.end() ? kNone : found->second;
  }
  // The value is gone, and the last thing the program did to it was an undo that took it away.
  bool taken_by_undo(const std::string& value) const {
    const auto found = undone_.find(value);
    return found != undone_.end() && found->second && held(value).empty();
  }

 private:
  // The holders of a value the program meets for the first time: whoever held it before.
  std::set<std::int64_t>& holders(const std::string& value) {
    const auto [at, added] = held_.try_emplace(value, std::set<std::int64_t>{0});
    return at->second;
  }

  std::map<std::string, std::set<std::int64_t>> held_;
  std::map<std::int64_t, std::map<std::string, std::set<std::int64_t>>> taken_;
  std::map<std::string, bool> undone_;
};

// Rollback: the new value must still be there exactly, and be one that this change put there or
// relied on, not one that a later change of the program put there again; and the old one must not
// have come back in any case unless this program gave it back (another change's undo). The new
// value is taken away only when this run added it and nobody else holds it; the old one is added
// when it is not there. targetAdded keeps its stored value in every outcome. A change that found
// its new value already there (and so only removed its old one) still gives the old value back
// when the new one is gone because this program's undo of the change that had added it took it
// away since: nobody else touched it, and otherwise the old value would be lost for good. An undo
// that finds nothing left to do (its value held by others, its old value given back already) is
// done without a modification.
Decision decide_rollback(std::span<const std::string> current, const RunChange& change, const Claims* claims) {
  const ModeStates& states = kRollbackStates;
  const bool target_added = change.target_added;
  const bool present = holds(current, change.new_value);
  const bool known = claims != nullptr && claims->knows(change.new_value);
  const bool ours = !known || claims->held(change.new_value).contains(target_added ? change.id : 0) ||
                    (!target_added && !claims->held(change.new_value).empty());
  const bool gone_by_undo = known && claims->taken_by_undo(change.new_value);
  if ((!present && (target_added || !gone_by_undo)) || (present && !ours)) {
    return outcome_only({states.conflict, target_added,
                         fmt::format("Expected '{}', current: {}. The value was changed after this run.",
                                     change.new_value, format_value_list(current))});
  }
  bool add_old = true;
  if (holds_other_case(current, change.new_value, change.old_value)) {
    // Back already: by this program's undo of another change (the values merge), or by hand.
    const bool given_back = holds(current, change.old_value) && claims != nullptr &&
                            claims->knows(change.old_value) && !claims->held(change.old_value).empty();
    if (!given_back) {
      return outcome_only(
          {states.conflict, target_added, fmt::format("'{}' already exists again on this object.", change.old_value)});
    }
    add_old = false;
  }
  const bool remove_new =
      target_added && present && (!known || claims->held(change.new_value) == std::set<std::int64_t>{change.id});
  if (!remove_new && !add_old) return outcome_only({states.made, target_added, std::nullopt});
  return {{},
          Modification{remove_new ? std::optional<std::string_view>(change.new_value) : std::nullopt,
                       add_old ? std::optional<std::string_view>(change.old_value) : std::nullopt},
          target_added,
          target_added};
}

// The change's modification is in the directory but its new state could not be stored. Undo it,
// so that the stored state stays true and a later redo makes the change again, instead of finding
// this run's own work and taking it for someone else's edit. Its note stays in the database
// either way, so the next execution settles whatever the directory then holds. A row that another
// execution moved meanwhile is left alone, and so is the directory: that execution owns the
// change now and has recorded what it found, this modification included. Returns the error to
// report.
CoreError undo_unrecorded(ad::DirectoryProvider& provider, const RunChange& change, const Executed& executed,
                          WriteFailure failure) {
  if (!executed.made || failure.row_moved) return std::move(failure.error);
  const ad::ModifyOutcome undone =
      provider.modify(change.user_dn, change.attribute, executed.made->add, executed.made->remove);
  if (undone.is_applied()) return std::move(failure.error);
  return CoreError::storage(fmt::format("{}. The change of {} on {} is in the directory but could not be recorded.",
                                        failure.error.text(), change.attribute, change.user_dn));
}

// The end of an execution whose connection was lost (`lost` says so) before change `done` of
// `total`.
CoreError connection_lost(const std::string& lost, RunAction mode, std::uint32_t done, std::uint32_t total) {
  const bool rollback = mode == RunAction::Rollback;
  return CoreError::not_connected(
      fmt::format("{}. The {} stopped after {} of {} changes; the other {} keep their states. Sign in again and {} "
                  "to continue it.",
                  lost, rollback ? "rollback" : "run", done, total, total - done,
                  rollback ? "undo the run again" : "redo the run"));
}

// The recorder of one execution, prepared at its first use and reused; touched and destroyed only
// under the db lock.
class Recorder {
 public:
  explicit Recorder(const DatabaseAccess& database) : database_(database) {}
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;
  ~Recorder() {
    if (recorder_) database_.with_lock([&](Database&) {
        recorder_.reset();
        return 0;
      });
  }

  // One hold of the db lock for `work(db, recorder)`. A failed write drops the prepared
  // statements, so that none is left in the middle of a step.
  template <class Work>
  WriteResult write(Work&& work) {
    return database_.with_lock([&](Database& db) -> WriteResult {
      if (!recorder_) {
        auto prepared = ChangeRecorder::prepare(db);
        if (!prepared) return std::unexpected(std::move(prepared).error());
        recorder_.emplace(std::move(*prepared));
      }
      WriteResult ok = work(db, *recorder_);
      if (!ok) recorder_.reset();
      return ok;
    });
  }

 private:
  const DatabaseAccess& database_;
  std::optional<ChangeRecorder> recorder_;
};

Result<void> stored(WriteResult written) {
  if (!written) return std::unexpected(std::move(written).error().error);
  return {};
}

constexpr std::string_view kFoundInEffect =
    "The change was found in effect in the directory: its earlier execution ended before the outcome was recorded.";

// How often a change whose note had to be written in a transaction of its own (the values read
// were not the ones foreseen, an earlier execution's note was replaced, or another change's note
// on the same values was settled) has its values read again before the modification is sent. Each
// further round needs someone else to change the values within a few milliseconds; after the last
// one the modification is sent as noted.
constexpr int kRereads = 2;

// The values of one attribute of one object: what notes on the same values have in common.
using ValuesKey = std::pair<std::string, std::string>;

// One execution of changes in one mode: the step of each change, with what the steps share.
class Execution {
 public:
  Execution(const ExecutorContext& context, RunAction mode, std::span<RunChange> changes)
      : context_(context),
        provider_(*context.provider),
        recorder_(context.database),
        mode_(mode),
        states_(states_of(mode)),
        executed_by_(provider_.connection().authenticated_as),
        changes_(changes) {}

  // The standing notes of other changes, of this run and of the other runs on the same directory,
  // by the values they are about: each is settled before a change of this execution touches its
  // values, so that what a later change does to them is never taken for what the noted one did.
  Result<void> gather_notes();

  // Carries out changes_[i]. `own_note` tells whether its row already holds this execution's note
  // (written with the record of the change before). Returns whether the next change's note went
  // in with this change's record.
  Result<bool> step(std::size_t i, bool own_note);

 private:
  // The note of this execution's modification of a change before its values are read: the values
  // it foresees for it (see foreseen) and the modification they would call for.
  SentNote ahead_note(const RunChange& change, std::vector<std::string> foreseen) const {
    const bool target_added = mode_ == RunAction::Rollback
                                  ? change.target_added
                                  : !holds_other_case(foreseen, change.old_value, change.new_value);
    return {mode_, target_added, executed_by_, in_note_order(std::move(foreseen))};
  }

  Result<void> set_note(RunChange& change, std::optional<SentNote> note) {
    VEXA_CHECK(stored(recorder_.write([&](Database& db, ChangeRecorder& r) { return r.note(db, change, note); })));
    change.sent = std::move(note);
    return {};
  }

  // Records an earlier execution's modification, found in effect, as made by the noted action and
  // under the identity noted with it; `note_after` is this execution's note when it goes on to
  // carry the change out.
  Result<void> record_found(RunChange& change, std::optional<SentNote> note_after);

  // Settles the standing notes of other changes on the values `current` of change's object and
  // attribute, which this execution is about to touch: a modification in effect is recorded as
  // made, any other note goes (when the values say nothing, they never will again once this change
  // has touched them). Returns whether anything was written.
  Result<bool> settle_others(const RunChange& change, const std::vector<std::string>& current);

  // Who holds the values of `change`'s object and attribute now, by the program's successes on
  // them; none without an apply or redo of the change among them (records from before it was kept).
  Result<std::optional<Claims>> claims_on(const RunChange& change);

  Result<Decision> decide(const std::vector<std::string>& current, const RunChange& change);

  // The values of `change` as a note written before they are read foresees them, all of them:
  // those that this execution read or left itself, or for a change never executed those of the
  // run's snapshot, where nothing of this program has changed them since it was read and no other
  // change's note on them stands. Otherwise none: the change is noted once its values are read.
  // A note has to hold every value: foreseeing less (the change's own value alone, say) would
  // guess whether its target is there, and values that someone else changed into what the guessed
  // modification leaves would settle the note as made although nothing was sent.
  Result<std::optional<std::vector<std::string>>> foreseen(Database& db, const RunChange& change);

  // Whether another change's note stands on the values of `change` (see foreseen).
  bool noted_by_another(const RunChange& change) const;

  // Before the modification of changes_[i] is sent: the values of the next change for the note
  // that goes in with this change's record, when the next change is to be carried out and its
  // values are not this change's. Foreseen where they can be; else read from the directory now, so
  // that the note goes in with the record instead of in a transaction of its own (nothing of this
  // program touches those values between this read and that record). Kept in next_values_.
  // Fails only when the connection turns out lost.
  Result<void> prepare_next(std::size_t i);

  // Records the outcome of changes_[i] with, in the same transaction, the note of the next change
  // when it holds none and its values are known (prepared by prepare_next, or foreseen now).
  // `keeps_earlier_note`: `note_after` is the row's note, kept as it
  // stands. Returns whether the next change was noted.
  Result<bool> finish(std::size_t i, const Executed& executed, std::optional<SentNote> note_after,
                      bool keeps_earlier_note = false);

  const ExecutorContext& context_;
  ad::DirectoryProvider& provider_;
  Recorder recorder_;
  RunAction mode_;
  const ModeStates& states_;
  std::string executed_by_;
  std::span<RunChange> changes_;
  // The values this execution last read or left on an object's attribute.
  std::map<ValuesKey, std::vector<std::string>> known_;
  // Standing notes of changes other than the one whose turn it is, by their values: this run's
  // (pointing into changes_) and other runs' (held in foreign_).
  std::map<ValuesKey, std::vector<RunChange*>> others_;
  std::vector<std::unique_ptr<RunChange>> foreign_;
  // The highest audit entry when the snapshot of the run was read, once asked for.
  std::optional<std::int64_t> snapshot_mark_;
  // The values for the note of changes_[next_values_->first], prepared by prepare_next.
  std::optional<std::pair<std::size_t, std::vector<std::string>>> next_values_;
};

Result<void> Execution::gather_notes() {
  std::map<std::int64_t, RunChange*> ours;
  for (RunChange& change : changes_) ours.emplace(change.id, &change);
  return context_.database.with_lock([&](Database& db) -> Result<void> {
    VEXA_TRY(Statement stmt,
             db.prepare("SELECT c.id, c.run_id, c.user_dn, c.display_name, c.attribute, c.old_value, c.new_value, "
                        "c.group_id, c.target_added, c.state, c.message, c.updated_at, c.sent_action, "
                        "c.sent_target_added, c.sent_executed_by, c.sent_values, s.provider, r.domain "
                        "FROM run_changes c JOIN runs r ON r.id = c.run_id JOIN snapshots s ON s.id = r.snapshot_id "
                        "WHERE c.sent_action IS NOT NULL ORDER BY c.id"));
    for (;;) {
      VEXA_TRY(const bool row, stmt.step());
      if (!row) break;
      VEXA_TRY(RunChange change, map_run_change_row(stmt));
      if (const auto own = ours.find(change.id); own != ours.end()) {
        others_[{change.user_dn, change.attribute}].push_back(own->second);
        continue;
      }
      VEXA_TRY(const std::string provider, stmt.text(16));
      VEXA_TRY(const std::string domain, stmt.text(17));
      if (!context_.same_directory || !context_.same_directory(change.run_id, provider, domain)) continue;
      foreign_.push_back(std::make_unique<RunChange>(std::move(change)));
      others_[{foreign_.back()->user_dn, foreign_.back()->attribute}].push_back(foreign_.back().get());
    }
    return {};
  });
}

Result<void> Execution::record_found(RunChange& change, std::optional<SentNote> note_after) {
  const SentNote noted = *change.sent;
  const ChangeOutcome outcome{states_of(noted.action).made, noted.target_added, std::string(kFoundInEffect)};
  // Notes stored before the identity was kept with them name whoever finds them.
  const std::string_view identity = noted.executed_by ? std::string_view(*noted.executed_by) : executed_by_;
  const Recording recording{change, outcome, noted.action, identity, note_after};
  VEXA_CHECK(stored(recorder_.write([&](Database& db, ChangeRecorder& r) { return r.record(db, recording); })));
  change.state = outcome.state;
  change.target_added = outcome.target_added;
  change.message = outcome.message;
  change.sent = std::move(note_after);
  return {};
}

Result<bool> Execution::settle_others(const RunChange& change, const std::vector<std::string>& current) {
  const auto found = others_.find({change.user_dn, change.attribute});
  if (found == others_.end()) return false;
  bool wrote = false;
  for (RunChange* other : found->second) {
    if (other == &change || !other->sent) continue;
    if (verdict_of(current, *other, *other->sent) == Verdict::InEffect) {
      VEXA_CHECK(record_found(*other, std::nullopt));
    } else {
      VEXA_CHECK(set_note(*other, std::nullopt));
    }
    wrote = true;
  }
  std::erase_if(found->second, [&](const RunChange* other) { return other != &change; });
  return wrote;
}

Result<std::optional<Claims>> Execution::claims_on(const RunChange& change) {
  VEXA_TRY(const std::vector<Claims::Success> successes,
           context_.database.with_lock([&](Database& db) -> Result<std::vector<Claims::Success>> {
             VEXA_TRY(Statement stmt,
                      db.prepare("SELECT a.change_id, a.action, c.old_value, c.new_value, "
                                 "COALESCE(a.target_added, c.target_added), a.run_id, "
                                 "s.provider, r.domain FROM audit_log a JOIN run_changes c ON c.id = a.change_id "
                                 "JOIN runs r ON r.id = a.run_id JOIN snapshots s ON s.id = r.snapshot_id "
                                 "WHERE a.user_dn = ?1 AND a.attribute = ?2 AND a.result = 'success' ORDER BY a.id"));
             VEXA_CHECK(stmt.bind(1, std::string_view(change.user_dn)));
             VEXA_CHECK(stmt.bind(2, std::string_view(change.attribute)));
             std::vector<Claims::Success> out;
             for (;;) {
               VEXA_TRY(const bool row, stmt.step());
               if (!row) break;
               Claims::Success e;
               VEXA_TRY(e.change_id, stmt.integer(0));
               VEXA_TRY(const std::string action, stmt.text(1));
               VEXA_TRY(e.old_value, stmt.text(2));
               VEXA_TRY(e.new_value, stmt.text(3));
               VEXA_TRY(const std::int64_t added, stmt.integer(4));
               VEXA_TRY(const std::int64_t run_id, stmt.integer(5));
               VEXA_TRY(const std::string provider, stmt.text(6));
               VEXA_TRY(const std::string domain, stmt.text(7));
               // What happened on another directory of the same name (an earlier demo directory)
               // happened to other values.
               if (run_id != change.run_id &&
                   !(context_.same_directory && context_.same_directory(run_id, provider, domain))) {
                 continue;
               }
               e.rollback = action == run_action_text(RunAction::Rollback);
               e.target_added = added != 0;
               out.push_back(std::move(e));
             }
             return out;
           }));
  if (std::ranges::none_of(successes, [&](const Claims::Success& e) { return e.change_id == change.id && !e.rollback; })) {
    return std::optional<Claims>();
  }
  Claims claims;
  for (const Claims::Success& e : successes) claims.replay(e);
  return std::optional<Claims>(std::move(claims));
}

Result<Decision> Execution::decide(const std::vector<std::string>& current, const RunChange& change) {
  if (mode_ != RunAction::Rollback) return decide_forward(current, change);
  VEXA_TRY(const std::optional<Claims> claims, claims_on(change));
  return decide_rollback(current, change, claims ? &*claims : nullptr);
}

Result<std::optional<std::vector<std::string>>> Execution::foreseen(Database& db, const RunChange& change) {
  using Foreseen = std::optional<std::vector<std::string>>;
  if (const auto known = known_.find({change.user_dn, change.attribute}); known != known_.end()) {
    return Foreseen(known->second);
  }
  // Another change's note on the same values: its modification may have changed them without a
  // record of it.
  if (noted_by_another(change)) return Foreseen();
  // An executed change knows only its own value of what its last execution left.
  VEXA_TRY(Statement last, db.prepare("SELECT 1 FROM audit_log WHERE user_dn = ?1 AND attribute = ?2 AND change_id = ?3 "
                                      "LIMIT 1"));
  VEXA_CHECK(last.bind(1, std::string_view(change.user_dn)));
  VEXA_CHECK(last.bind(2, std::string_view(change.attribute)));
  VEXA_CHECK(last.bind(3, change.id));
  VEXA_TRY(const bool executed, last.step());
  if (executed) return Foreseen();
  if (!snapshot_mark_) {
    VEXA_TRY(Statement mark, db.prepare("SELECT s.read_last_audit_id FROM runs r JOIN snapshots s ON s.id = r.snapshot_id "
                                        "WHERE r.id = ?1"));
    VEXA_CHECK(mark.bind(1, change.run_id));
    VEXA_TRY(const bool row, mark.step());
    snapshot_mark_ = 0;
    if (row) {
      VEXA_TRY(*snapshot_mark_, mark.integer(0));
    }
  }
  // Nothing of this program has changed them since the snapshot was read.
  VEXA_TRY(Statement later, db.prepare("SELECT NOT EXISTS (SELECT 1 FROM audit_log WHERE user_dn = ?1 AND attribute = ?2 "
                                       "AND result = 'success' AND id > ?3)"));
  VEXA_CHECK(later.bind(1, std::string_view(change.user_dn)));
  VEXA_CHECK(later.bind(2, std::string_view(change.attribute)));
  VEXA_CHECK(later.bind(3, *snapshot_mark_));
  VEXA_TRY(const bool row, later.step());
  if (!row) return Foreseen();
  VEXA_TRY(const std::int64_t none_since, later.integer(0));
  if (none_since == 0) return Foreseen();
  VEXA_TRY(Statement user, db.prepare("SELECT u.attributes FROM runs r JOIN snapshot_users u ON u.snapshot_id = "
                                      "r.snapshot_id WHERE r.id = ?1 AND u.dn = ?2"));
  VEXA_CHECK(user.bind(1, change.run_id));
  VEXA_CHECK(user.bind(2, std::string_view(change.user_dn)));
  VEXA_TRY(const bool found, user.step());
  if (!found) return Foreseen();
  VEXA_TRY(const std::string stored, user.text(0));
  VEXA_TRY(const auto attributes, model::parse_user_attributes(stored));
  std::vector<std::string> values = values_of(attributes, change.attribute);
  if (!holds(values, mode_ == RunAction::Rollback ? change.new_value : change.old_value)) return Foreseen();
  return Foreseen(in_note_order(std::move(values)));
}

bool Execution::noted_by_another(const RunChange& change) const {
  const auto noted = others_.find({change.user_dn, change.attribute});
  return noted != others_.end() && std::ranges::any_of(noted->second, [&](const RunChange* other) {
           return other->id != change.id && other->sent;
         });
}

// Whether changes_[i + 1] is to be noted with the record of changes_[i].
bool notes_next(std::span<const RunChange> changes, std::size_t i, RunAction mode) {
  return i + 1 < changes.size() && !changes[i + 1].sent && selects(mode, changes[i + 1].state);
}

Result<void> Execution::prepare_next(std::size_t i) {
  next_values_.reset();
  if (!notes_next(changes_, i, mode_)) return {};
  const RunChange& change = changes_[i];
  const RunChange& next = changes_[i + 1];
  // The same values: this change's modification decides them (known_ once it is made).
  if (next.user_dn == change.user_dn && next.attribute == change.attribute) return {};
  // What foresees them now still does after this change's modification and record: those touch
  // other values, and the record adds nothing of the next change's.
  VEXA_TRY(std::optional<std::vector<std::string>> ahead,
           context_.database.with_lock([&](Database& db) { return foreseen(db, next); }));
  if (!ahead && !noted_by_another(next)) {
    const Result<std::vector<std::string>> read = provider_.read_values(next.user_dn, next.attribute);
    if (const auto lost = ad::lost_connection_text(provider_)) {
      return std::unexpected(connection_lost(*lost, mode_, static_cast<std::uint32_t>(i),
                                             static_cast<std::uint32_t>(changes_.size())));
    }
    if (read) ahead = in_note_order(*read);
  }
  if (ahead) next_values_.emplace(i + 1, std::move(*ahead));
  return {};
}

Result<bool> Execution::finish(std::size_t i, const Executed& executed, std::optional<SentNote> note_after,
                               bool keeps_earlier_note) {
  RunChange& change = changes_[i];
  std::optional<NextNote> next;
  std::optional<std::pair<std::size_t, std::vector<std::string>>> prepared = std::exchange(next_values_, std::nullopt);
  const Recording recording{change, executed.outcome, mode_, executed_by_, std::move(note_after), keeps_earlier_note};
  WriteResult recorded = recorder_.write([&](Database& db, ChangeRecorder& r) -> WriteResult {
    if (notes_next(changes_, i, mode_)) {
      if (prepared && prepared->first == i + 1) {
        next.emplace(NextNote{changes_[i + 1], ahead_note(changes_[i + 1], std::move(prepared->second))});
      } else {
        Result<std::optional<std::vector<std::string>>> ahead = foreseen(db, changes_[i + 1]);
        if (!ahead) return std::unexpected(std::move(ahead).error());
        if (*ahead) next.emplace(NextNote{changes_[i + 1], ahead_note(changes_[i + 1], std::move(**ahead))});
      }
    }
    return r.record(db, recording, next);
  });
  if (!recorded) return std::unexpected(undo_unrecorded(provider_, change, executed, std::move(recorded).error()));
  // The change as its row now stands: a later change on the same values may come back to it.
  change.state = executed.outcome.state;
  change.target_added = executed.outcome.target_added;
  change.message = executed.outcome.message;
  change.sent = recording.note_after;
  if (!next) return false;
  changes_[i + 1].sent = next->note;
  return true;
}

Result<bool> Execution::step(std::size_t i, bool own_note) {
  RunChange& change = changes_[i];
  const ValuesKey key{change.user_dn, change.attribute};
  // A change that came to this execution only for its note, which another change's step settled
  // meanwhile: nothing is left to do for it in this mode (and no note went in ahead for it).
  if (!change.sent && !selects(mode_, change.state)) return false;
  // A change without a note is noted before its values are read, so that no commit comes between
  // the read and the modification (usually the note went in with the record of the change before),
  // when its values can be foreseen; otherwise once they are read.
  if (!change.sent) {
    VEXA_TRY(std::optional<std::vector<std::string>> ahead,
             context_.database.with_lock([&](Database& db) { return foreseen(db, change); }));
    if (ahead) VEXA_CHECK(set_note(change, ahead_note(change, std::move(*ahead))));
    own_note = true;
  }
  bool keep_earlier_note = false;
  for (int round = 0;; ++round) {
    // The directory is read, right before the modification, and modified without any lock held.
    const Result<std::vector<std::string>> current = provider_.read_values(change.user_dn, change.attribute);
    // Over a connection that the provider has ended, every change would only fail: the execution
    // stops, and this change and the rest keep their states. Nothing was sent for this one, so a
    // note of this execution's goes again.
    if (const auto lost = ad::lost_connection_text(provider_)) {
      if (own_note && change.sent) VEXA_CHECK(set_note(change, std::nullopt));
      return std::unexpected(connection_lost(*lost, mode_, static_cast<std::uint32_t>(i),
                                             static_cast<std::uint32_t>(changes_.size())));
    }
    if (current) {
      VEXA_TRY(const bool settled, settle_others(change, *current));
      if (settled) continue;  // those records were committed after the read: read again
    }
    if (!own_note) {
      // An earlier execution's note: settle it on these values first.
      switch (verdict_of(current, change, *change.sent)) {
        case Verdict::Unreadable: return false;  // it stays noted and is not carried out now
        case Verdict::InEffect: {
          const bool goes_on = selects(mode_, states_of(change.sent->action).made);
          VEXA_CHECK(record_found(change, std::nullopt));
          if (!goes_on) return false;
          known_[key] = in_note_order(*current);
          VEXA_CHECK(set_note(change, ahead_note(change, known_[key])));
          own_note = true;
          continue;  // those records were committed after the read: read again
        }
        case Verdict::NotInEffect:
          if (selects(mode_, change.state)) break;  // decided as its state says; the note goes below
          VEXA_CHECK(set_note(change, std::nullopt));
          return false;
        case Verdict::Undecided:
          // Someone else changed the values since: whether the noted modification was made is not
          // known, so the change is taken as its recorded state says, and the note stays for an
          // execution that can tell. A change its state does not select is left as it is; a
          // selected one meets those values as any change does (as a conflict, never overwriting them).
          if (!selects(mode_, change.state)) return false;
          keep_earlier_note = true;
          break;
      }
    }
    if (!current) {
      // The values cannot be read: the change fails with the reader's error, and nothing is sent.
      const Executed executed{{states_.failed, change.target_added, fmt_core_error(current.error())}, std::nullopt};
      known_.erase(key);
      return finish(i, executed, keep_earlier_note ? change.sent : std::nullopt, keep_earlier_note);
    }
    VEXA_TRY(const Decision decision, decide(*current, change));
    if (!decision.modification) {
      known_[key] = in_note_order(*current);
      return finish(i, {decision.outcome, std::nullopt}, keep_earlier_note ? change.sent : std::nullopt,
                    keep_earlier_note);
    }
    const SentNote wanted{mode_, decision.target_added_if_made, executed_by_, in_note_order(*current)};
    if (!own_note || change.sent != wanted) {
      // The rare case: the note in the row is not this modification's (the values were not the
      // ones foreseen, or an earlier execution's note is replaced).
      VEXA_CHECK(set_note(change, wanted));
      own_note = true;
      keep_earlier_note = false;
      if (round < kRereads) continue;
    }
    if (const Result<void> prepared = prepare_next(i); !prepared) {
      VEXA_CHECK(set_note(change, std::nullopt));  // nothing was sent for this one
      return std::unexpected(std::move(prepared).error());
    }
    const Executed executed = carry_out(provider_, change, decision, wanted, states_);
    if (executed.made) {
      known_[key] = with_modification(*wanted.values, *executed.made);
    } else if (executed.unknown) {
      known_.erase(key);
    } else {
      known_[key] = *wanted.values;
    }
    return finish(i, executed, executed.unknown ? std::optional<SentNote>(wanted) : std::nullopt);
  }
}

}  // namespace

Result<Run> execute_changes(const ExecutorContext& context, std::int64_t run_id, std::vector<RunChange> changes,
                            RunAction mode) {
  if (changes.size() > std::numeric_limits<std::uint32_t>::max()) std::abort();  // counts are 32-bit everywhere
  const auto total = static_cast<std::uint32_t>(changes.size());
  const auto report = [&](std::uint32_t done) {
    if (context.progress) context.progress(RunProgress{run_id, mode, done, total});
  };

  report(0);
  {
    Execution execution(context, mode, changes);
    VEXA_CHECK(execution.gather_notes());
    bool own_note = false;
    for (std::uint32_t i = 0; i < total; ++i) {
      VEXA_TRY(own_note, execution.step(i, own_note));
      report(i + 1);
    }
  }

  // The last hold of the db lock: stamp the end of this pass and read the run back.
  return context.database.with_lock([&](Database& db) -> Result<Run> {
    VEXA_TRY(Statement finish, db.prepare("UPDATE runs SET finished_at = ?2 WHERE id = ?1"));
    VEXA_CHECK(finish.bind(1, run_id));
    VEXA_CHECK(finish.bind(2, std::string_view(now_rfc3339())));
    VEXA_CHECK(finish.run());
    return get_run(db, run_id);
  });
}

std::vector<RunChange> select_changes(std::vector<RunChange> all, RunAction mode) {
  // A noted change goes to every execution, which settles it on the values it reads and then
  // decides whether to carry it out.
  std::erase_if(all, [mode](const RunChange& c) { return !c.sent && !selects(mode, c.state); });
  if (mode == RunAction::Rollback) std::ranges::reverse(all);
  return all;
}

}  // namespace vexa::core::changes
