#pragma once
// DatabaseAccess: the database connection as reached through its lock, for work that runs on a
// thread of its own and lets go of the database between its steps (the change executor).
//
// The core does not know the application's lock; the application hands in a locker that takes its
// lock, runs the given work with the connection and releases the lock when the work returns. Each
// with_lock call is one hold of the lock, so every lock boundary is visible at the call. The
// object may be copied and used from any thread; the connection and the lock behind it must
// outlive it.

#include <cstdlib>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/storage/sqlite.hpp"

namespace vexa::core::changes {

class DatabaseAccess {
 public:
  // Must call its argument exactly once, holding the lock for the whole call.
  using Locker = std::function<void(const std::function<void(storage::Database&)>&)>;

  explicit DatabaseAccess(Locker locker) : locker_(std::move(locker)) {}

  // Over anything whose lock() returns a guard that holds the lock while it lives and dereferences
  // to the connection (the application's Guarded<Database>).
  template <class Guarded>
  static DatabaseAccess through(Guarded& guarded) {
    return DatabaseAccess([&guarded](const std::function<void(storage::Database&)>& work) {
      auto held = guarded.lock();
      work(*held);
    });
  }

  // Takes the lock, returns work(db) and releases the lock. `work` must not wait for the
  // directory or for any lock that comes before the database lock in the lock order.
  template <class Work>
  std::invoke_result_t<Work&, storage::Database&> with_lock(Work&& work) const {
    std::optional<std::invoke_result_t<Work&, storage::Database&>> result;
    locker_([&](storage::Database& db) { result.emplace(work(db)); });
    if (!result) std::abort();  // a locker that did not run the work
    return std::move(*result);
  }

 private:
  Locker locker_;
};

}  // namespace vexa::core::changes
