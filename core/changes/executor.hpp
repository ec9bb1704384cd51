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
// the operation permit, so that one execution runs at a time). It takes the database lock for short
// holds of its own per change (to journal a request while it is on its way, to record the
// outcome; for an undo, before the read, to weigh the program's earlier successes) and once at
// the end, and never holds it while it waits for the directory;
// other commands use the database between two changes and see each change as soon as it commits.

#include <cstdint>
#include <functional>
#include <string_view>
#include <memory>
#include <set>
#include <vector>

#include "core/ad/directory_provider.hpp"
#include "core/changes/database_access.hpp"
#include "core/changes/run_records.hpp"
#include "core/model/core_error.hpp"

namespace vexa::core::changes {

// Called on the executing thread with no lock held: once before the first change (done 0) and once
// after each recorded change, so n changes give n + 1 reports, the last with done = total.
using ProgressCallback = std::function<void(const RunProgress&)>;

struct ExecutorContext {
  // The caller's copy of the provider handle, kept for the whole execution: a connect meanwhile
  // replaces the current connection but not this provider.
  std::shared_ptr<ad::DirectoryProvider> provider;
  DatabaseAccess database;
  ProgressCallback progress;  // may be empty
};

// Executes `changes` in the order given with `mode` and returns the run's summary, read after the
// finish time of this pass was set. README.md beside this file is the model: the states, the
// journal of sends, and what each verdict on a send leads to.
//
// For each change: the open sends on its object's attribute (of this run, and of the other runs on
// the same directory) are settled on the values read first; then its values are read again and
// its modification decided (decisions.hpp) and sent right after that read, with nothing in between
// on the connection; the send is appended to the journal as soon as the request went out, and the
// outcome is recorded with its audit entry and the send closed in one transaction.
//
// A storage failure while a change is recorded ends the execution with that Storage error at once:
// the changes recorded so far stay, the later ones keep their states, the finish time is not set
// and no further progress is reported. The modification of the change that could not be recorded
// is undone in the directory, so that its stored state stays true and a later redo makes it again;
// when the undo does not succeed, the error's text says that the change is in the directory. When
// the write failed because another execution moved the row, the directory is left as it is.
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
// change with an open send (`with_open_sends`) goes to every mode, in its place: the execution
// settles the send and then decides by the settled state whether to carry it out.
std::vector<RunChange> select_changes(std::vector<RunChange> all, RunAction mode,
                                      const std::set<std::int64_t>& with_open_sends = {});

}  // namespace vexa::core::changes
