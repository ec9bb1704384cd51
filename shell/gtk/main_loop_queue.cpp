#include "shell/gtk/main_loop_queue.hpp"

#include <glib.h>

namespace vexa::shell::gtk {

void MainLoopQueue::post(std::move_only_function<void()> work) {
  std::lock_guard lock(mutex_);
  pending_.push_back(std::move(work));
  if (!scheduled_) {
    scheduled_ = true;
    // g_idle_add_full may be called from any thread; the default context is the main loop's.
    g_idle_add_full(G_PRIORITY_DEFAULT, &MainLoopQueue::drain, this, nullptr);
  }
}

int MainLoopQueue::drain(void* self) {
  auto& queue = *static_cast<MainLoopQueue*>(self);
  // Runs everything posted so far, including what the work itself posts, one item at a time and
  // without the lock held, so that work may post.
  for (;;) {
    std::move_only_function<void()> work;
    {
      std::lock_guard lock(queue.mutex_);
      if (queue.pending_.empty()) {
        queue.scheduled_ = false;
        return G_SOURCE_REMOVE;
      }
      work = std::move(queue.pending_.front());
      queue.pending_.pop_front();
    }
    work();
  }
}

}  // namespace vexa::shell::gtk
