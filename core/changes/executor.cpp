#include "core/changes/executor.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/changes/change_recorder.hpp"
#include "core/changes/decisions.hpp"
#include "core/changes/runs_store.hpp"
#include "core/changes/send_journal.hpp"
#include "core/model/ids.hpp"
#include "core/model/try.hpp"

namespace vexa::core::changes {
namespace {

using storage::Database;
using storage::Statement;

constexpr std::string_view kFoundInEffect =
    "The change was found in effect in the directory: its earlier execution ended before the outcome was recorded.";

// What one modification came to.
struct Executed {
  ChangeOutcome outcome;
  // The modification that is in effect in the directory because of this execution; none when
  // nothing was changed or whether anything was is unknown.
  std::optional<Modification> made;
  // It was sent, and what became of it could not be established: its send stays open.
  bool unknown = false;
};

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

// The change's modification is in the directory but its new state could not be stored. Undo it,
// so that the stored state stays true and a later redo makes the change again, instead of finding
// this run's own work and taking it for someone else's edit. Its send stays open either way, so
// the next execution settles whatever the directory then holds. A row that another execution
// moved meanwhile is left alone, and so is the directory: that execution owns the change now.
// Returns the error to report.
CoreError undo_unrecorded(ad::DirectoryProvider& provider, const RunChange& change, const Executed& executed,
                          WriteFailure failure) {
  if (!executed.made || failure.row_moved) return std::move(failure.error);
  const ad::ModifyOutcome undone =
      provider.modify(change.user_dn, change.attribute, executed.made->add, executed.made->remove);
  if (undone.is_applied()) return std::move(failure.error);
  return CoreError::storage(fmt::format("{}. The change of {} on {} is in the directory but could not be recorded.",
                                        failure.error.text(), change.attribute, change.user_dn));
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

  // One hold of the db lock for `work(db, recorder)`: a write, or a read of the audit trail. A
  // failure drops the prepared statements, so that none is left in the middle of a step.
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

template <class T>
Result<void> stored(std::expected<T, WriteFailure> written) {
  if (!written) return std::unexpected(std::move(written).error().error);
  return {};
}

// The values of one attribute of one object: what sends on the same values have in common.
using ValuesKey = std::pair<std::string, std::string>;

// An open send as an execution holds it: its change is one of the execution's (kept up to date as
// it is recorded) or another's (held in Execution::foreign_).
struct HeldSend {
  RunChange* change;
  Send send;
};

// One execution of changes in one mode: the step of each change, with what the steps share.
class Execution {
 public:
  Execution(const ExecutorContext& context, std::int64_t run_id, RunAction mode, std::span<RunChange> changes)
      : context_(context),
        provider_(*context.provider),
        recorder_(context.database),
        run_id_(run_id),
        mode_(mode),
        states_(states_of(mode)),
        executed_by_(provider_.connection().authenticated_as),
        directory_id_(provider_.connection().directory_id),
        changes_(changes) {}

  // The open sends of this run, and of the other runs on the same directory on the values this
  // execution touches: each is settled before a change of this execution touches its values.
  Result<void> load_open_sends();

  // Carries out changes_[i]: settles the open sends on its values, then reads, decides and sends,
  // with nothing between its read and its modification, and records the outcome.
  Result<void> step(std::size_t i);

 private:
  // Settles `sends` on `values`, just read, of their object's attribute, at the turn of `change`
  // (see settlement_of); those that stay open go to `kept`. Returns whether anything was written.
  Result<bool> settle(const RunChange& change, std::vector<HeldSend> sends,
                      const Result<std::vector<std::string>>& values, std::vector<HeldSend>& kept);

  // Records a send found in effect: its change as made by the send's action, under the send's
  // identity, the send closed.
  Result<void> record_found(const HeldSend& held);

  // Who holds the values of `change`'s object and attribute now, by the program's successes on
  // them on this directory; none without an apply or redo of the change among them.
  Result<std::optional<Claims>> claims_on(const RunChange& change);

  // Sends the decided modification, noting it in the journal as soon as it went out, and works out
  // what became of it. `met`: the values read right before, in byte order.
  Executed send(RunChange& change, const Decision& decision, std::vector<std::string> met,
                std::optional<std::int64_t>& send_id, std::optional<CoreError>& journal_failure);

  // Records the outcome of `change` (closing `closes`, taking `reopens` up again) and keeps the
  // row's new state. Returns the new id of `reopens`.
  std::expected<std::int64_t, WriteFailure> record(RunChange& change, const ChangeOutcome& outcome, RunAction action,
                                                   std::string_view executed_by, std::vector<std::int64_t> closes = {},
                                                   const Send* reopens = nullptr);

  const ExecutorContext& context_;
  ad::DirectoryProvider& provider_;
  Recorder recorder_;
  std::int64_t run_id_;
  RunAction mode_;
  const ModeStates& states_;
  std::string executed_by_;
  std::string directory_id_;
  std::span<RunChange> changes_;
  // The open sends by the values they are about.
  std::map<ValuesKey, std::vector<HeldSend>> open_;
  std::vector<std::unique_ptr<RunChange>> foreign_;
};

Result<void> Execution::load_open_sends() {
  std::map<std::int64_t, RunChange*> ours;
  std::set<ValuesKey> touched;
  for (RunChange& change : changes_) {
    ours.emplace(change.id, &change);
    touched.insert({change.user_dn, change.attribute});
  }
  VEXA_TRY(std::vector<OpenSend> open, context_.database.with_lock([&](Database& db) {
    return open_sends(db, run_id_, directory_id_);
  }));
  for (OpenSend& o : open) {
    ValuesKey key{o.change.user_dn, o.change.attribute};
    RunChange* change = nullptr;
    if (const auto own = ours.find(o.change.id); own != ours.end()) {
      change = own->second;
    } else if (touched.contains(key)) {
      foreign_.push_back(std::make_unique<RunChange>(std::move(o.change)));
      change = foreign_.back().get();
    } else {
      continue;  // nothing of this execution touches its values
    }
    open_[std::move(key)].push_back({change, std::move(o.send)});
  }
  return {};
}

std::expected<std::int64_t, WriteFailure> Execution::record(RunChange& change, const ChangeOutcome& outcome,
                                                            RunAction action, std::string_view executed_by,
                                                            std::vector<std::int64_t> closes, const Send* reopens) {
  const Recording recording{change, outcome, action, executed_by, std::move(closes), reopens};
  std::int64_t reopened = 0;
  WriteResult written = recorder_.write([&](Database& db, ChangeRecorder& r) -> WriteResult {
    VEXA_CHECK(r.record(db, recording));
    reopened = r.reopened_id();
    return {};
  });
  if (!written) return std::unexpected(std::move(written).error());
  change.state = outcome.state;
  change.target_added = outcome.target_added;
  change.message = outcome.message;
  return reopened;
}

Result<void> Execution::record_found(const HeldSend& held) {
  const ChangeOutcome outcome{states_of(held.send.action).made, held.send.target_added, std::string(kFoundInEffect)};
  return stored(record(*held.change, outcome, held.send.action, held.send.executed_by, {held.send.id}));
}

Result<bool> Execution::settle(const RunChange& change, std::vector<HeldSend> sends,
                               const Result<std::vector<std::string>>& values, std::vector<HeldSend>& kept) {
  bool wrote = false;
  for (HeldSend& held : sends) {
    const Situation situation = held.change == &change ? Situation::OwnTurn : Situation::BeforeTouching;
    switch (settlement_of(situation, verdict_of(values, *held.change, held.send))) {
      case Settlement::RecordMade:
        VEXA_CHECK(record_found(held));
        wrote = true;
        break;
      case Settlement::Close:
        VEXA_CHECK(stored(recorder_.write([&](Database& db, ChangeRecorder& r) -> WriteResult {
          return r.journal().close(db, held.send.id);
        })));
        wrote = true;
        break;
      case Settlement::KeepOpen: kept.push_back(std::move(held)); break;
      case Settlement::RecordFailed:
      case Settlement::RecordUnknown: std::abort();  // not among the settlements of a turn
    }
  }
  return wrote;
}

Result<std::optional<Claims>> Execution::claims_on(const RunChange& change) {
  std::vector<Claims::Success> successes;
  const WriteResult read = recorder_.write([&](Database&, ChangeRecorder& r) -> WriteResult {
    auto found = r.successes_on(change, directory_id_);
    if (!found) return std::unexpected(WriteFailure(std::move(found).error()));
    successes = std::move(*found);
    return {};
  });
  if (!read) return std::unexpected(read.error().error);
  if (std::ranges::none_of(successes, [&](const Claims::Success& e) { return e.change_id == change.id && !e.rollback; })) {
    return std::optional<Claims>();
  }
  Claims claims;
  for (const Claims::Success& e : successes) claims.replay(e);
  return std::optional<Claims>(std::move(claims));
}

Executed Execution::send(RunChange& change, const Decision& decision, std::vector<std::string> met,
                         std::optional<std::int64_t>& send_id, std::optional<CoreError>& journal_failure) {
  const Modification& m = *decision.modification;
  const Send noted{0, change.id, mode_, decision.target_added_if_made, executed_by_, std::move(met)};
  bool went_out = false;
  const ad::ModifyOutcome answer = provider_.modify(change.user_dn, change.attribute, m.remove, m.add, [&] {
    went_out = true;
    // While the directory works on the request; the append does not wait for the disk.
    std::int64_t id = 0;
    const WriteResult appended = recorder_.write([&](Database& db, ChangeRecorder& r) -> WriteResult {
      VEXA_TRY(id, r.journal().append_unsynced(db, noted));
      return {};
    });
    if (appended) {
      send_id = id;
    } else {
      journal_failure = appended.error().error;
    }
  });
  switch (answer.kind()) {
    case ad::ModifyOutcome::Kind::Applied: return {{states_.made, decision.target_added_if_made, std::nullopt}, m};
    case ad::ModifyOutcome::Kind::Conflict:
      return {{states_.conflict, decision.target_added_if_not, answer.message()}, std::nullopt};
    case ad::ModifyOutcome::Kind::Failed: break;
  }
  const std::string& text = answer.message();
  if (!went_out) return {{states_.failed, decision.target_added_if_not, text}, std::nullopt};
  // A failure that came after the request went out (a time-out, a dropped connection) leaves it
  // open whether the directory carried it out: the values say.
  const Result<std::vector<std::string>> after = provider_.read_values(change.user_dn, change.attribute);
  switch (settlement_of(Situation::AfterFailedAnswer, verdict_of(after, change, noted))) {
    case Settlement::RecordMade:
      return {{states_.made, decision.target_added_if_made,
               fmt::format("The directory reported a failure ({}), but the change is in effect.", text)},
              m};
    case Settlement::RecordFailed: return {{states_.failed, decision.target_added_if_not, text}, std::nullopt};
    case Settlement::RecordUnknown:
      return {{states_.failed, decision.target_added_if_not,
               fmt::format("{}. The outcome is unknown: the directory may have applied this change.", text)},
              std::nullopt, true};
    case Settlement::Close:
    case Settlement::KeepOpen: break;
  }
  std::abort();  // not among the settlements after a failed answer
}

Result<void> Execution::step(std::size_t i) {
  RunChange& change = changes_[i];
  const ValuesKey key{change.user_dn, change.attribute};
  std::optional<Claims> claims;
  bool claims_read = false;
  // The sends on these values that stay open this turn: the change's own earlier one, which a
  // modification sent now supersedes, and others' that the values could not be read to settle.
  std::vector<HeldSend> kept;
  const auto keep_open = [&] {
    for (HeldSend& held : kept) open_[key].push_back(std::move(held));
    kept.clear();
  };
  for (;;) {
    // What the database says of the values is read first, so that nothing comes between the
    // values' read and the modification.
    if (mode_ == RunAction::Rollback && selects(mode_, change.state) && !claims_read) {
      VEXA_TRY(claims, claims_on(change));
      claims_read = true;
    }
    const Result<std::vector<std::string>> current = provider_.read_values(change.user_dn, change.attribute);
    // Over a connection that the provider has ended, every change would only fail: the execution
    // stops, and this change and the rest keep their states.
    if (const auto why = ad::lost_connection_text(provider_)) {
      keep_open();
      return std::unexpected(connection_lost(*why, mode_, static_cast<std::uint32_t>(i),
                                             static_cast<std::uint32_t>(changes_.size())));
    }
    if (const auto open = open_.find(key); open != open_.end()) {
      std::vector<HeldSend> sends = std::move(open->second);
      open_.erase(open);
      VEXA_TRY(const bool wrote, settle(change, std::move(sends), current, kept));
      if (wrote) {
        claims_read = false;
        continue;  // those records were committed after the read: read again
      }
    }
    const bool own_kept = std::ranges::any_of(kept, [&](const HeldSend& h) { return h.change == &change; });
    const bool unreadable = !current && current.error().kind() != CoreError::Kind::NotFound;
    // A change whose own send cannot be settled on values that cannot be read is not carried out
    // now; nor is one whose state this mode does not select (it came only for its send).
    if ((own_kept && unreadable) || !selects(mode_, change.state)) {
      keep_open();
      return {};
    }
    if (!current) {
      // The values cannot be read: the change fails with the reader's error, and nothing is sent.
      keep_open();
      const ChangeOutcome failed{states_.failed, change.target_added, fmt_core_error(current.error())};
      return stored(record(change, failed, mode_, executed_by_));
    }
    const Decision decision =
        mode_ == RunAction::Rollback ? decide_rollback(*current, change, claims ? &*claims : nullptr)
                                     : decide_forward(*current, change);
    if (!decision.modification) {
      keep_open();
      return stored(record(change, decision.outcome, mode_, executed_by_));
    }

    std::optional<std::int64_t> send_id;
    std::optional<CoreError> journal_failure;
    const std::vector<std::string> met = in_send_order(*current);
    const Executed executed = send(change, decision, met, send_id, journal_failure);
    // The change's earlier send is superseded by this one; others' stay open.
    std::vector<std::int64_t> closes;
    std::erase_if(kept, [&](const HeldSend& h) {
      if (h.change != &change) return false;
      closes.push_back(h.send.id);
      return true;
    });
    keep_open();
    std::optional<Send> still_open;
    if (send_id && executed.unknown) {
      still_open = Send{*send_id, change.id, mode_, decision.target_added_if_made, executed_by_, met};
    } else if (send_id) {
      closes.push_back(*send_id);
    }
    auto recorded = record(change, executed.outcome, mode_, executed_by_, std::move(closes),
                           still_open ? &*still_open : nullptr);
    if (!recorded) return std::unexpected(undo_unrecorded(provider_, change, executed, std::move(recorded).error()));
    if (still_open) {
      still_open->id = *recorded;
      open_[key].push_back({&change, std::move(*still_open)});
    }
    // The request went out and its outcome is recorded, but the journal could not be written: the
    // database is failing, and the execution ends here as for any storage failure.
    if (journal_failure) return std::unexpected(std::move(*journal_failure));
    return {};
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
    Execution execution(context, run_id, mode, changes);
    VEXA_CHECK(execution.load_open_sends());
    for (std::uint32_t i = 0; i < total; ++i) {
      VEXA_CHECK(execution.step(i));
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

std::vector<RunChange> select_changes(std::vector<RunChange> all, RunAction mode,
                                      const std::set<std::int64_t>& with_open_sends) {
  // A change with an open send goes to every execution, which settles the send on the values it
  // reads and then decides by the settled state whether to carry the change out.
  std::erase_if(all, [&](const RunChange& c) { return !with_open_sends.contains(c.id) && !selects(mode, c.state); });
  if (mode == RunAction::Rollback) std::ranges::reverse(all);
  return all;
}

}  // namespace vexa::core::changes
