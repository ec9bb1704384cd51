#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/commands/connection.hpp"
#include "support/app_fixture.hpp"
#include "support/empty_provider.hpp"

namespace vexa {
namespace {

using nlohmann::json;

// A provider that counts its closes, for watching the connection slot.
std::shared_ptr<test::EmptyProvider> counting_provider(std::atomic<int>& closes) {
  return std::make_shared<test::EmptyProvider>(
      core::ad::Connection{core::ad::ProviderKind::ActiveDirectory, "corp", "dc1", "DC=corp", "me", "t", "t",
                           "activeDirectory:corp"},
      [&closes] { ++closes; });
}

// Wraps a provider; every modification waits until the gate is opened, so that a run stays in
// progress for as long as a test needs. Closes are counted and passed on.
class GatedProvider final : public core::ad::DirectoryProvider {
 public:
  explicit GatedProvider(std::shared_ptr<core::ad::DirectoryProvider> inner) : inner_(std::move(inner)) {}

  const core::ad::Connection& connection() const override { return inner_->connection(); }
  core::Result<std::vector<core::model::SnapshotUser>> read_users(std::span<const std::string> attributes) override {
    return inner_->read_users(attributes);
  }
  core::Result<std::vector<std::string>> read_values(std::string_view dn, std::string_view attribute) override {
    return inner_->read_values(dn, attribute);
  }
  core::ad::ModifyOutcome modify(std::string_view dn, std::string_view attribute,
                                 std::optional<std::string_view> remove, std::optional<std::string_view> add,
                                 const core::ad::SentCallback& sent) override {
    {
      std::unique_lock lock(mutex_);
      waiting_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return open_; });
    }
    return inner_->modify(dn, attribute, remove, add, sent);
  }
  void close() override {
    ++closes;
    inner_->close();
  }

  // Whether a modification came to the gate within 30 seconds.
  bool wait_for_a_modification() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [this] { return waiting_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

  std::atomic<int> closes = 0;

 private:
  std::shared_ptr<core::ad::DirectoryProvider> inner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool waiting_ = false;
  bool open_ = false;
};

class ConnectionCommandsTest : public test::AppFixture {};

TEST_F(ConnectionCommandsTest, DemoConnectStatusAndDisconnect) {
  EXPECT_EQ(ok("connection_status"), nullptr);
  EXPECT_EQ(ok("disconnect_directory"), nullptr);

  const test::CallResult connect = host.call("connect_demo");
  ASSERT_TRUE(connect.ok) << connect.text;
  EXPECT_EQ(connect.value["provider"], "demo");
  EXPECT_EQ(connect.value["transport"], "In-memory demo directory (no network)");
  EXPECT_TRUE(connect.text.starts_with(R"({"provider":"demo","domain":)")) << connect.text;
  EXPECT_EQ(host.call("connection_status").text, connect.text);

  EXPECT_EQ(ok("disconnect_directory"), nullptr);
  EXPECT_EQ(ok("connection_status"), nullptr);
}

TEST_F(ConnectionCommandsTest, AReplacedProviderIsClosedOnceAndOutlivesTheSlot) {
  std::atomic<int> closes = 0;
  auto first = counting_provider(closes);
  app::commands::replace_connection(state(), first);
  EXPECT_EQ(closes, 0);
  ok("connect_demo");
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(first.use_count(), 1);  // the slot let go; the object lives on in our handle
  ok("connect_demo");
  ok("disconnect_directory");
  EXPECT_EQ(closes, 1);
}

TEST_F(ConnectionCommandsTest, DisconnectWaitsForARunningOperation) {
  ok("connect_demo");
  auto permit = std::make_optional(app::OperationPermit::take(state()));
  auto disconnect = host.start("disconnect_directory");
  EXPECT_EQ(disconnect.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  permit.reset();
  const test::CallResult done = disconnect.get();
  EXPECT_TRUE(done.ok);
  EXPECT_EQ(done.value, nullptr);
  EXPECT_EQ(ok("connection_status"), nullptr);
}

// A disconnect waits behind a run; a connect meanwhile does not wait, and replaces (and closes)
// the run's provider. When the run ends, the disconnect finds the connection it was asked to end
// gone already and leaves the new one alone.
TEST_F(ConnectionCommandsTest, ADisconnectQueuedBehindARunLeavesTheConnectionMadeMeanwhile) {
  ok("connect_demo");
  const json project = ok("create_project", {{"name", "P"}, {"connection", profile()}});
  const json plan = ok("create_plan", {{"projectId", project["id"]}, {"name", "Plan"}});
  ok("read_directory", {{"projectId", project["id"]}});
  ok("create_group",
     {{"planId", plan["id"]},
      {"draft", {{"attribute", "department"}, {"sourceValues", {"Vertieb"}}, {"targetValue", "Vertrieb"}}}});
  const json planned = ok("preview_plan", {{"planId", plan["id"]}});
  ASSERT_EQ(planned["summary"]["totalChanges"], 7);
  const auto gated = std::make_shared<GatedProvider>(state().current_connection.current());
  app::commands::replace_connection(state(), gated);  // the demo directory under it answers as before

  auto run = host.start("apply_plan", {{"planId", plan["id"]}, {"fingerprint", planned["fingerprint"]}});
  struct OpenAtExit {
    GatedProvider& gate;
    ~OpenAtExit() { gate.open(); }  // a failed check must not leave the run waiting
  } open_at_exit{*gated};
  ASSERT_TRUE(gated->wait_for_a_modification());
  // The run's handles stay as they are while it waits at the gate; a disconnect that has taken
  // note of the connection it is to end holds one handle more, and the connect below must come
  // after that. (A disconnect that takes no such note has no moment to wait for: hence the bound.)
  const long held = gated.use_count();
  auto disconnect = host.start("disconnect_directory");
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (gated.use_count() == held && std::chrono::steady_clock::now() < bound) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  const test::CallResult connect = host.call("connect_demo");
  ASSERT_TRUE(connect.ok) << connect.text;
  EXPECT_EQ(gated->closes, 1);
  EXPECT_EQ(disconnect.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);

  gated->open();
  const test::CallResult applied = run.get();
  ASSERT_TRUE(applied.ok) << applied.text;
  EXPECT_EQ(applied.value["counts"]["applied"], 7);
  const test::CallResult disconnected = disconnect.get();
  EXPECT_TRUE(disconnected.ok);
  EXPECT_EQ(disconnected.value, nullptr);
  EXPECT_EQ(host.call("connection_status").text, connect.text);
  EXPECT_EQ(gated->closes, 1);
  EXPECT_EQ(ok("read_directory", {{"projectId", project["id"]}})["userCount"], 1200);

  // With no connect in between, the next disconnect ends the connection.
  EXPECT_EQ(ok("disconnect_directory"), nullptr);
  EXPECT_EQ(ok("connection_status"), nullptr);
}

TEST_F(ConnectionCommandsTest, ReadDirectoryStoresANewSnapshotAndDropsOlderUsers) {
  const json project = ok("create_project", {{"name", "P"}, {"connection", profile()}});
  EXPECT_EQ(fails("read_directory", {{"projectId", project["id"]}}),
            (json{{"code", "notConnected"}, {"message", "Not connected to a directory"}}));
  ok("connect_demo");
  EXPECT_EQ(fails("read_directory", {{"projectId", "nope"}}), (json{{"code", "notFound"}, {"message", "Not found: project"}}));
  EXPECT_EQ(ok("latest_snapshot", {{"projectId", project["id"]}}), nullptr);

  const json first = ok("read_directory", {{"projectId", project["id"]}});
  EXPECT_EQ(first["userCount"], 1200);
  EXPECT_EQ(first["provider"], "demo");
  const json second = ok("read_directory", {{"projectId", project["id"]}});
  EXPECT_GT(second["id"].get<std::int64_t>(), first["id"].get<std::int64_t>());
  EXPECT_EQ(ok("latest_snapshot", {{"projectId", project["id"]}}), second);

  auto db = state().db.lock();
  auto stmt = db->prepare("SELECT snapshot_id, COUNT(*) FROM snapshot_users GROUP BY snapshot_id");
  ASSERT_TRUE(stmt && *stmt->step());
  EXPECT_EQ(*stmt->integer(0), second["id"].get<std::int64_t>());
  EXPECT_EQ(*stmt->integer(1), 1200);
  EXPECT_FALSE(*stmt->step());
  auto rows = db->prepare("SELECT COUNT(*) FROM snapshots");
  ASSERT_TRUE(rows && *rows->step());
  EXPECT_EQ(*rows->integer(0), 2);
}

TEST_F(ConnectionCommandsTest, AFailedStoreKeepsTheOlderSnapshotsUsers) {
  const json project = ok("create_project", {{"name", "P"}, {"connection", profile()}});
  ok("connect_demo");
  const json first = ok("read_directory", {{"projectId", project["id"]}});
  sql("CREATE TRIGGER refuse BEFORE INSERT ON snapshot_users WHEN (SELECT COUNT(*) FROM snapshot_users "
      "WHERE snapshot_id <> NEW.snapshot_id) = 0 BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  EXPECT_EQ(fails("read_directory", {{"projectId", project["id"]}}),
            (json{{"code", "storage"}, {"message", "Storage error: disk full"}}));
  EXPECT_EQ(ok("latest_snapshot", {{"projectId", project["id"]}}), first);
  auto db = state().db.lock();
  auto stmt = db->prepare("SELECT COUNT(*) FROM snapshot_users");
  ASSERT_TRUE(stmt && *stmt->step());
  EXPECT_EQ(*stmt->integer(0), 1200);
}

}  // namespace
}  // namespace vexa
