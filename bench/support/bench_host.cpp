/*
 * Runs benchmarks against the real setup step and command table in-process. open builds the host
 * and runs the app setup on it. call_text sends one command through the dispatcher and blocks the
 * calling thread on a promise until the command's responder answers. call adds JSON parsing on top
 * of call_text. Events are only counted, and the destructor joins the runtime's threads.
 */
#include "bench/support/bench_host.hpp"

#include <future>
#include <memory>

#include <fmt/format.h>

#include "app/hooks.hpp"
#include "core/model/try.hpp"

namespace vexa::bench {

Outcome<std::unique_ptr<BenchHost>> BenchHost::open(std::filesystem::path data_dir,
                                                    std::optional<std::filesystem::path> extra_ca) {
  // The constructor is private, so the host is built with new here and setup runs on the finished
  // object.
  std::unique_ptr<BenchHost> host(new BenchHost(std::move(data_dir), std::move(extra_ca)));
  if (auto ready = app::setup_app_state(*host); !ready) return failure(fmt::format("setup: {}", ready.error()));
  return host;
}

// Joining here keeps spawned tasks from running after the host they use is gone.
BenchHost::~BenchHost() { runtime_.join_all(); }

void BenchHost::emit(std::string_view, std::string) { events_.fetch_add(1); }

Outcome<std::string> BenchHost::call_text(const std::string& name, nlohmann::json args) {
  struct Answer {
    bool ok = false;
    std::string text;
  };
  // The promise is shared so the responder, which may answer later from a runtime thread, keeps it
  // alive until it is set.
  auto promise = std::make_shared<std::promise<Answer>>();
  std::future<Answer> answer = promise->get_future();
  shell::CommandCall call{name, std::move(args), false, shell::Responder([promise](bool ok, std::string json) {
                            promise->set_value(Answer{ok, std::move(json)});
                          }),
                          {}};
  // An unknown command is rejected through the same responder, so the wait below ends as it does
  // for a dispatched one.
  if (!app::dispatch_command(*this, call)) call.responder.reject(shell::command_not_found(name));
  Answer got = answer.get();
  if (!got.ok) return failure(fmt::format("{} was rejected: {}", name, got.text));
  return std::move(got.text);
}

Outcome<nlohmann::json> BenchHost::call(const std::string& name, nlohmann::json args) {
  VEXA_TRY(const std::string text, call_text(name, std::move(args)));
  // With exceptions off, bad JSON gives a discarded value instead of a throw.
  nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return failure(fmt::format("{} replied with unreadable JSON", name));
  return value;
}

}  // namespace vexa::bench
