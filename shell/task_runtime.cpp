#include "shell/task_runtime.hpp"

#include <algorithm>

namespace vexa::shell {

void TaskRuntime::spawn(std::move_only_function<void()> task) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::vector<Task> finished;
  std::lock_guard lock(mutex_);
  auto keep = std::partition(tasks_.begin(), tasks_.end(), [](const Task& t) { return !t.done->load(); });
  std::move(keep, tasks_.end(), std::back_inserter(finished));
  tasks_.erase(keep, tasks_.end());
  tasks_.push_back(Task{done, std::jthread([task = std::move(task), done]() mutable {
                          task();
                          done->store(true);
                        })});
  // `finished` joins here; those threads have already returned from their task.
}

void TaskRuntime::join_all() {
  for (;;) {
    std::vector<Task> running;
    {
      std::lock_guard lock(mutex_);
      if (tasks_.empty()) return;
      running.swap(tasks_);
    }
    running.clear();  // joins; a task may spawn another meanwhile, hence the loop
  }
}

}  // namespace vexa::shell
