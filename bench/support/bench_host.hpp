#pragma once
// An in-process host for the benchmarks: the real setup step and the real command table behind a
// given data folder, with calls answered synchronously to the caller.
//
// One thread calls the host (the benchmark's main thread, standing in for the window's main
// loop); asynchronous commands run on the runtime's threads as in the program, and call() waits
// for their answer. Events are counted, not kept.

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/state.hpp"
#include "bench/support/outcome.hpp"
#include "shell/host.hpp"
#include "shell/task_runtime.hpp"

namespace vexa::bench {

class BenchHost final : public shell::Host {
 public:
  // Runs the program's setup step on `data_dir` (created when missing). `extra_ca`: one more
  // trusted CA for sign-ins, as the test driver takes it (a test server's own CA).
  static Outcome<std::unique_ptr<BenchHost>> open(std::filesystem::path data_dir,
                                                  std::optional<std::filesystem::path> extra_ca = std::nullopt);
  ~BenchHost() override;

  void emit(std::string_view event, std::string payload_json) override;
  std::expected<std::filesystem::path, std::string> app_data_dir() const override { return data_dir_; }
  std::optional<std::filesystem::path> extra_trusted_ca() const override { return extra_ca_; }
  void spawn(std::move_only_function<void()> task) override { runtime_.spawn(std::move(task)); }

  // Calls the command as the page would and waits for its answer: the reply's JSON text, or the
  // rejection's text as the failure.
  Outcome<std::string> call_text(const std::string& name, nlohmann::json args);
  // The same, with the reply parsed.
  Outcome<nlohmann::json> call(const std::string& name, nlohmann::json args);

  app::AppState& state() { return *state<app::AppState>(); }
  using shell::Host::state;
  std::size_t events() const { return events_.load(); }

 private:
  BenchHost(std::filesystem::path data_dir, std::optional<std::filesystem::path> extra_ca)
      : data_dir_(std::move(data_dir)), extra_ca_(std::move(extra_ca)) {}

  std::filesystem::path data_dir_;
  std::optional<std::filesystem::path> extra_ca_;
  std::atomic<std::size_t> events_{0};
  shell::TaskRuntime runtime_;
};

}  // namespace vexa::bench
