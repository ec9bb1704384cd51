#pragma once
// The change executor: carries a run's changes into the directory one at a time and records the
// outcome of each, with its audit entry, before the next one starts.
//
// For every change it reads the attribute's current values, decides whether the change may still
// be made (a value that someone else changed is never overwritten: that is a conflict), asks the
// directory to remove one value and add another in one request, and stores the change's new state
// and one audit entry in one transaction. Directory outcomes are data; only a storage failure, or
// a connection that the provider has ended, ends an execution early.
//
// Threads and locks: execute_changes blocks its caller (a worker thread of a command that holds
// the operation permit, so that one execution runs at a time). It takes the database lock once per
// change, to record it, and once at the end, and never holds it while it waits for the directory;
// other commands use the database between two changes and see each change as soon as it commits.

#include <cstdint>
#include <functional>
#include <string_view>
#include <memory>
#include <vector>

#include "core/ad/directory_provider.hpp"
#include "core/changes/database_access.hpp"
#include "core/changes/run_records.hpp"
#include "core/model/core_error.hpp"

namespace vexa::core::changes {

// Called on the executing thread with no lock held: once before the first change (done 0) and once
// after each recorded change, so n changes give n + 1 reports, the last with done = total.
using ProgressCallback = std::function<void(const RunProgress&)>;

// Whether the changes of run `run_id`, whose snapshot was read from `provider` ("activeDirectory"
// or "demo") of `domain`, are in the directory that an execution is connected to, so that it may
// settle their notes on the values it reads there.
using SameDirectory = std::function<bool(std::int64_t run_id, std::string_view provider, std::string_view domain)>;

struct ExecutorContext {
  // The caller's copy of the provider handle, kept for the whole execution: a connect meanwhile
  // replaces the current connection but not this provider.
  std::shared_ptr<ad::DirectoryProvider> provider;
  DatabaseAccess database;
  ProgressCallback progress;  // may be empty
  // Empty: only the notes of the run being executed are settled.
  SameDirectory same_directory = {};
};

// Executes `changes` in the order given with `mode` and returns the run's summary, read after the
// finish time of this pass was set.
//
// apply and redo: the old value must still be held exactly (else conflict); it is removed, and the
// new value added unless another value equals it ignoring case (then targetAdded is false).
// rollback: the new value must still be held exactly and no other value may equal the old one
// ignoring case (else rollbackConflict); the new value is removed only when targetAdded is set,
// and the old value added. A change that found its new value already there (targetAdded unset)
// gives its old value back also when the new one is gone because this program's undo of the
// change that had added it took it away since: otherwise undoing the runs one after the other
// would lose that old value for good. A read that fails is failed (rollbackFailed). Each change's values are
// read right before its modification, with no commit in between, so that nothing someone else
// wrote meanwhile (a value in another case or spacing too, which the directory's own matching may
// not tell apart) is overwritten.
//
// A modification the directory reports as failed is checked by reading the values once more: a
// change that is in effect after all is recorded as made, and one whose effect cannot be
// established is recorded as failed with a message that says the directory may have applied it.
//
// Every modification is noted in the change's row before it is sent, with the values it meets,
// and the recorded outcome clears the note. A note goes in with the record of the change before,
// foreseeing the values (those this execution left on the same object and attribute, else the
// change's own value alone), so that an execution still commits once per change; when the values
// read are not the ones foreseen, the note is written anew from them in a transaction of its own
// and the values are read again before anything is sent. So a note claims only what was about to
// be sent, to the values it met. A modification whose outcome is not known keeps its note, and so
// does a process that ends between the note and the record.
//
// A note that stands is settled on values read later: the values as the note met them say the
// modification was not made (the note goes); the values exactly as the modification leaves them
// say it was (the change is recorded as made by the noted action, with its audit entry under the
// identity noted with it); anything else says someone else changed them since, and the note
// cannot be settled on them. Before a change touches an object's attribute, every other standing
// note on those values, of this run or of another run on the same directory, is settled on them
// first, and one they cannot settle goes: what this change then does to the values is never
// taken for what the noted one did. A read of the whole directory during which no directory
// operation ran refutes the notes whose values it found as they met them (refute_notes). A
// change's own earlier note is settled as its turn comes: one in effect is recorded as made before
// the change is carried out; one not in effect (or whose object is gone) goes; when the values
// cannot tell, the change is taken as its recorded state says: carried out when the mode selects
// that state (the values are then met as any change meets them, as a conflict), left as it is when
// not, its note kept for an execution that can tell. When the values cannot be read, the change
// is left for a later execution. Every write moves a row only from the state and note this
// execution read: a change that another execution moved meanwhile ends this one with Storage,
// before anything more is sent, and is never recorded twice.
//
// A storage failure while a change is recorded ends the execution with that Storage error at once:
// the changes recorded so far stay, the later ones keep their states, the finish time is not set
// and no further progress is reported. The modification of the change that could not be recorded
// is undone in the directory, so that its stored state stays true and a later redo makes it again;
// when the undo does not succeed, the error's text says that the change is in the directory. When
// the write failed because another execution moved the row, the directory is left as it is: the
// row and what the directory holds for it are that execution's.
//
// Once the provider has ended its connection (a request that ran out of time), no change after it
// is recorded as failed: the execution stops before the next change (or before the one whose read
// found the connection ended) with NotConnected, whose text says why and how far it came; the
// changes not executed keep their states, the finish time is not set (the pass is not complete),
// and a later execution on a new connection goes on from there.
Result<Run> execute_changes(const ExecutorContext& context, std::int64_t run_id, std::vector<RunChange> changes,
                            RunAction mode);

// The changes of a run (all of them, in id order, as read) that `mode` executes, in the order it
// executes them: apply takes the pending ones; rollback the applied, rollbackConflict and
// rollbackFailed ones, newest first; redo the pending, conflict, failed and rolledBack ones. A
// change noted as sent goes to every mode, in its place: the execution settles its note and then
// decides by the settled state whether to carry it out.
std::vector<RunChange> select_changes(std::vector<RunChange> all, RunAction mode);

}  // namespace vexa::core::changes
