#pragma once
// AppState: the one piece of state the whole back end shares, registered with the host by the
// setup step and alive until the process ends. Nothing ever replaces it.
//
// Lock order: operation_lock, current_connection, db, plan_history. No command waits for a lock
// while it holds one that comes later in this order, and db is never held while a command waits
// for the directory.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <mutex>
#include <semaphore>
#include <shared_mutex>

#include "core/history/plan_history.hpp"
#include "core/storage/folder_lock.hpp"
#include "core/storage/sqlite.hpp"

namespace vexa::core::ad {
class DirectoryProvider;
}

namespace vexa::app {

// A value that can only be reached through its lock: lock() returns a guard that holds the mutex
// for as long as it lives and gives access to the value.
template <class T>
class Guarded {
 public:
  explicit Guarded(T value) : value_(std::move(value)) {}

  class Access {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class Guarded;
    Access(std::mutex& m, T& v) : lock_(m), value_(&v) {}
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  Access lock() { return Access(mutex_, value_); }

 private:
  std::mutex mutex_;
  T value_;
};

// The current directory provider behind a read-write lock. Readers copy the handle and let go at
// once; the provider object outlives the slot for as long as anyone holds a copy.
class ConnectionSlot {
 public:
  std::shared_ptr<core::ad::DirectoryProvider> current() const {
    std::shared_lock lock(mutex_);
    return provider_;
  }
  // Puts `next` in and hands back what was there; the caller closes it after this returns, so
  // that the close happens outside the lock.
  std::shared_ptr<core::ad::DirectoryProvider> exchange(std::shared_ptr<core::ad::DirectoryProvider> next) {
    std::unique_lock lock(mutex_);
    provider_.swap(next);
    return next;
  }
  // Puts `next` in only while the slot still holds `expected` (the same object, or none in both)
  // and hands back what it took out; when the slot holds anything else it is left as it is and
  // the result is nullptr. The caller keeps `expected` alive, so no other provider can have taken
  // its address meanwhile.
  std::shared_ptr<core::ad::DirectoryProvider> exchange_if(const std::shared_ptr<core::ad::DirectoryProvider>& expected,
                                                           std::shared_ptr<core::ad::DirectoryProvider> next) {
    std::unique_lock lock(mutex_);
    if (provider_ != expected) return nullptr;
    provider_.swap(next);
    return next;
  }
  // Runs `read` on the current provider (or nullptr) under the read lock; for copying the
  // connection record without taking a handle.
  template <class F>
  auto with_current(F&& read) const {
    std::shared_lock lock(mutex_);
    return std::forward<F>(read)(provider_.get());
  }

 private:
  mutable std::shared_mutex mutex_;
  std::shared_ptr<core::ad::DirectoryProvider> provider_;
};

// Lets tasks take their turns in the order in which their tickets were drawn: the synchronous
// commands run on tasks of their own, off the window's loop, and still one at a time in the order
// of their calls, as they would on one thread. A ticket is drawn on the thread that dispatches the
// call; its task waits for its turn, and ends it once the call is answered.
class Turns {
 public:
  using Ticket = std::uint64_t;

  Ticket draw() {
    std::lock_guard lock(mutex_);
    return next_++;
  }
  void wait_for(Ticket ticket) {
    std::unique_lock lock(mutex_);
    turn_changed_.wait(lock, [&] { return serving_ == ticket; });
  }
  // Only the holder of the turn ends it.
  void end(Ticket ticket) {
    {
      std::lock_guard lock(mutex_);
      if (serving_ != ticket) std::abort();
      ++serving_;
    }
    turn_changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable turn_changed_;
  Ticket next_ = 0;
  Ticket serving_ = 0;
};

struct AppState {
  AppState(core::storage::FolderLock lock, core::storage::Database database)
      : folder_lock(std::move(lock)), db(std::move(database)), plan_history({}) {}

  // Held from before the takeover of the older database until the process ends: no second copy
  // of the program uses this data folder meanwhile.
  core::storage::FolderLock folder_lock;

  ConnectionSlot current_connection;
  Guarded<core::storage::Database> db;
  Guarded<core::history::PlanHistory> plan_history;
  // One permit: holding it is the right to run a directory operation (apply, rollback, redo;
  // disconnect waits for it).
  std::binary_semaphore operation_lock{1};
  // Counts each taking and each release of the permit: odd while it is held. A read of the
  // directory that finds it even and unchanged from its start to its end ran while no directory
  // operation did.
  std::atomic<std::uint64_t> operation_epoch{0};
  // The order of the synchronous commands (dispatch.cpp).
  Turns sync_turns;
};

// Releases the operation permit when it goes out of scope.
class OperationPermit {
 public:
  // Takes the permit without waiting; empty when another operation holds it.
  static std::optional<OperationPermit> try_take(AppState& state) {
    if (!state.operation_lock.try_acquire()) return std::nullopt;
    return OperationPermit(state);
  }
  // Waits for the permit.
  static OperationPermit take(AppState& state) {
    state.operation_lock.acquire();
    return OperationPermit(state);
  }
  OperationPermit(OperationPermit&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  OperationPermit& operator=(OperationPermit&&) = delete;
  ~OperationPermit() {
    if (state_ == nullptr) return;
    ++state_->operation_epoch;
    state_->operation_lock.release();
  }

 private:
  explicit OperationPermit(AppState& state) : state_(&state) { ++state_->operation_epoch; }
  AppState* state_;
};

}  // namespace vexa::app
