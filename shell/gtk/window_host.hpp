#pragma once
// The window's implementation of the host interface. Events are posted to the main loop and
// delivered into the page in emission order; tasks run on threads of their own.
//
// emit, app_data_dir and spawn may be called from any thread; attach_view and detach_view only on
// the main thread.

#include <webkit2/webkit2.h>

#include "shell/gtk/main_loop_queue.hpp"
#include "shell/host.hpp"
#include "shell/task_runtime.hpp"

namespace vexa::shell::gtk {

class WindowHost final : public Host {
 public:
  // `queue` must outlive the host.
  explicit WindowHost(MainLoopQueue& queue) : queue_(queue) {}

  void emit(std::string_view event, std::string payload_json) override;
  std::expected<std::filesystem::path, std::string> app_data_dir() const override { return resolve_app_data_dir(); }
  void spawn(std::move_only_function<void()> task) override { runtime_.spawn(std::move(task)); }

  // The view that receives events from now on. Events delivered while no view is attached (before
  // the window exists, after it has gone) are dropped, as they would be by a page that has no
  // listener yet.
  void attach_view(WebKitWebView* view) { view_ = view; }
  void detach_view() { view_ = nullptr; }
  // The attached view, or null. Main thread only.
  WebKitWebView* view() const { return view_; }

  MainLoopQueue& queue() { return queue_; }

 private:
  void deliver(const std::string& event, const std::string& payload_json);

  MainLoopQueue& queue_;
  WebKitWebView* view_ = nullptr;  // main thread only
  TaskRuntime runtime_;
};

}  // namespace vexa::shell::gtk
