#pragma once
// An in-process host for tests of the back end: a given data folder, events recorded in order,
// tasks on real threads, and calls answered into a future.

#include <future>
#include <mutex>
#include <utility>
#include <vector>

#include "app/hooks.hpp"
#include "shell/host.hpp"
#include "shell/task_runtime.hpp"

namespace vexa::test {

struct CallResult {
  bool ok = false;
  nlohmann::json value;  // the reply, or the rejection
  std::string text;      // the same as the host received it, for checks of key order
};

class TestHost final : public shell::Host {
 public:
  explicit TestHost(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}
  ~TestHost() override { runtime_.join_all(); }

  void emit(std::string_view event, std::string payload_json) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), nlohmann::json::parse(payload_json));
  }
  std::expected<std::filesystem::path, std::string> app_data_dir() const override { return data_dir_; }
  void spawn(std::move_only_function<void()> task) override { runtime_.spawn(std::move(task)); }

  // Starts a call as the page would and returns its future outcome; "not found" when no command
  // has the name, as a host answers that.
  std::future<CallResult> start(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    auto promise = std::make_shared<std::promise<CallResult>>();
    auto future = promise->get_future();
    shell::CommandCall call{name, std::move(args), false, shell::Responder([promise](bool ok, std::string json) {
                              promise->set_value(CallResult{ok, nlohmann::json::parse(json), json});
                            }),
                            {}};
    if (!app::dispatch_command(*this, call)) call.responder.reject(shell::command_not_found(name));
    return future;
  }
  CallResult call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    return start(name, std::move(args)).get();
  }

  std::vector<std::pair<std::string, nlohmann::json>> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::filesystem::path data_dir_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
  shell::TaskRuntime runtime_;
};

}  // namespace vexa::test
