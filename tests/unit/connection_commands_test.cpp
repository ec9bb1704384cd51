#include <gtest/gtest.h>

#include <atomic>

#include "app/commands/connection.hpp"
#include "support/app_fixture.hpp"
#include "support/empty_provider.hpp"

namespace vexa {
namespace {

using nlohmann::json;

// A provider that counts its closes, for watching the connection slot.
std::shared_ptr<test::EmptyProvider> counting_provider(std::atomic<int>& closes) {
  return std::make_shared<test::EmptyProvider>(
      core::ad::Connection{core::ad::ProviderKind::ActiveDirectory, "corp", "dc1", "DC=corp", "me", "t", "t"},
      [&closes] { ++closes; });
}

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
  // A connect does not wait for the operation.
  EXPECT_EQ(host.call("connect_demo").ok, true);
  permit.reset();
  const test::CallResult done = disconnect.get();
  EXPECT_TRUE(done.ok);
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
