// Where the commands run: no command body runs on the thread that dispatches the calls (the
// window's main thread, which draws the page), so a long preview or statistics command never holds
// up the window; the synchronous commands still run one at a time in the order of their calls.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/hooks.hpp"
#include "support/app_fixture.hpp"

namespace vexa::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kDeadline = 20s;

class CommandThreadsTest : public AppFixture {};

// Polls `done` until it holds or the deadline passes.
template <class F>
bool eventually(F done) {
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Every synchronous command, with arguments that its body reads (ids that name nothing are
// looked up under the database lock), and a project made early in the sequence that a later list
// shows.
struct Call {
  std::string name;
  json args;
};

std::vector<Call> synchronous_calls() {
  const json profile{{"server", "dc1.corp.example.test"}, {"domain", "corp.example.test"}, {"username", "admin"}};
  const json draft{{"attribute", "department"}, {"sourceValues", json::array({"Sales"})}, {"targetValue", "Sales"}};
  return {
      {"create_project", {{"name", "Made in turn"}, {"connection", profile}}},
      {"update_project", {{"id", "missing"}, {"name", "x"}, {"connection", profile}}},
      {"delete_project", {{"id", "missing"}}},
      {"list_plans", {{"projectId", "missing"}}},
      {"create_plan", {{"projectId", "missing"}, {"name", "p"}}},
      {"rename_plan", {{"planId", "missing"}, {"name", "p"}}},
      {"delete_plan", {{"planId", "missing"}}},
      {"create_group", {{"planId", "missing"}, {"draft", draft}}},
      {"update_group", {{"groupId", "missing"}, {"draft", draft}}},
      {"delete_group", {{"groupId", "missing"}}},
      {"undo_plan_edit", {{"planId", "missing"}}},
      {"redo_plan_edit", {{"planId", "missing"}}},
      {"plan_history_state", {{"planId", "missing"}}},
      {"latest_snapshot", {{"projectId", "missing"}}},
      {"list_attributes", {{"projectId", "missing"}}},
      {"users_with_values", {{"projectId", "missing"}, {"attribute", "department"}, {"values", json::array({"x"})}}},
      {"attribute_overview", {{"projectId", "missing"}, {"planId", "missing"}, {"attribute", "department"}}},
      {"preview_plan", {{"planId", "missing"}}},
      {"list_runs", {{"projectId", "missing"}}},
      {"run_details", {{"runId", 1}}},
      {"audit_log", {{"projectId", "missing"}}},
      {"list_projects", json::object()},
  };
}

// While another thread holds the database and the edit history (as a long preview, or a change
// being recorded, holds them), the dispatching thread hands every synchronous call on and goes on:
// none of them is answered until the locks are free, an asynchronous command meanwhile is, and
// then the synchronous ones answer in the order of their calls, each seeing what the calls before
// it did.
TEST_F(CommandThreadsTest, SynchronousCommandsRunOffTheDispatchingThreadInTheOrderOfTheirCalls) {
  const std::vector<Call> calls = synchronous_calls();
  ASSERT_EQ(calls.size(), 22u);

  std::mutex mutex;
  std::vector<std::string> order;              // names, in the order of the answers
  std::vector<json> replies(calls.size());     // by call
  bool status_answered = false;

  std::promise<void> holding;
  std::promise<void> release;
  std::thread holder([&, released = release.get_future()] {
    auto db = state().db.lock();
    auto history = state().plan_history.lock();
    holding.set_value();
    released.wait();
  });
  holding.get_future().wait();

  // The window's main thread, which must not be kept.
  auto dispatching = std::async(std::launch::async, [&] {
    for (std::size_t i = 0; i < calls.size(); ++i) {
      shell::CommandCall call{calls[i].name, calls[i].args, false,
                              shell::Responder([&, i](bool, std::string text) {
                                const std::lock_guard lock(mutex);
                                order.push_back(calls[i].name);
                                replies[i] = json::parse(text);
                              })};
      EXPECT_TRUE(app::dispatch_command(host, call)) << calls[i].name;
    }
    shell::CommandCall status{"connection_status", json::object(), false,
                              shell::Responder([&](bool, std::string) {
                                const std::lock_guard lock(mutex);
                                status_answered = true;
                              })};
    EXPECT_TRUE(app::dispatch_command(host, status));
  });
  const bool dispatched = dispatching.wait_for(kDeadline) == std::future_status::ready;
  const bool status_meanwhile = dispatched && eventually([&] {
    const std::lock_guard lock(mutex);
    return status_answered;
  });
  std::vector<std::string> answered_while_held;
  {
    const std::lock_guard lock(mutex);
    answered_while_held = order;
  }
  release.set_value();
  holder.join();
  dispatching.wait();

  ASSERT_TRUE(dispatched) << "the dispatching thread waited for the database";
  EXPECT_TRUE(status_meanwhile) << "connection_status waited behind the synchronous commands";
  EXPECT_EQ(answered_while_held, std::vector<std::string>{}) << "answered without the database";
  ASSERT_TRUE(eventually([&] {
    const std::lock_guard lock(mutex);
    return order.size() == calls.size();
  }));
  std::vector<std::string> called;
  for (const Call& c : calls) called.push_back(c.name);
  EXPECT_EQ(order, called);
  ASSERT_TRUE(replies.back().is_array());
  ASSERT_EQ(replies.back().size(), 1u);
  EXPECT_EQ(replies.back()[0]["name"], "Made in turn");
}

}  // namespace
}  // namespace vexa::test
