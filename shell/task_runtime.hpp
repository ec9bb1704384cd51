#pragma once
// The asynchronous runtime of both hosts: one thread per task, so that a task waiting for a lock
// never starves another. Finished threads are joined on the next spawn; the rest when the
// runtime ends.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vexa::shell {

class TaskRuntime {
 public:
  TaskRuntime() = default;
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;
  // Waits for every task that is still running.
  ~TaskRuntime() { join_all(); }

  // Any thread.
  void spawn(std::move_only_function<void()> task);
  void join_all();

 private:
  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::mutex mutex_;
  std::vector<Task> tasks_;
};

}  // namespace vexa::shell
