#pragma once
// Work handed to the GTK main loop from any thread, run there in exactly the order in which it was
// posted. Replies and events both go through one queue, so the page sees them in the order in
// which the back end produced them. A post never runs its work at once, not even on the main
// thread, so a command that emits while it runs cannot overtake work posted before it.

#include <deque>
#include <functional>
#include <mutex>

namespace vexa::shell::gtk {

class MainLoopQueue {
 public:
  MainLoopQueue() = default;
  MainLoopQueue(const MainLoopQueue&) = delete;
  MainLoopQueue& operator=(const MainLoopQueue&) = delete;

  // Any thread. The queue must outlive the main loop's last iteration.
  void post(std::move_only_function<void()> work);

 private:
  static int drain(void* self);

  std::mutex mutex_;
  std::deque<std::move_only_function<void()>> pending_;
  // Whether a drain is scheduled on the main loop; guarded by mutex_.
  bool scheduled_ = false;
};

}  // namespace vexa::shell::gtk
