#include "app/commands/directory.hpp"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "app/commands/connection.hpp"
#include "app/reply.hpp"
#include "core/ad/directory_provider.hpp"
#include "core/model/ids.hpp"
#include "core/model/json_text.hpp"
#include "core/model/records_json.hpp"
#include "core/changes/send_journal.hpp"
#include "core/model/try.hpp"
#include "core/storage/queries.hpp"
#include "core/workflow/attribute_overview.hpp"
#include "core/workflow/attributes.hpp"
#include "core/workflow/latest_snapshot.hpp"
#include "core/workflow/preview.hpp"

namespace vexa::app::commands {
namespace {

using core::Result;
using core::storage::Database;
using core::storage::Statement;
namespace model = core::model;
namespace storage = core::storage;
namespace workflow = core::workflow;

// Stores the users as the project's new snapshot in one transaction and drops the users of its
// older snapshots (their rows stay: runs point at them). `read_started_at` is when the read of the
// users began, and `marks` what the database held then: a run's change written after them may be
// missing from the users. With `quiet` (no directory operation ran during the read) the read also
// closes the open sends of the project's runs whose values it found unchanged, in the same
// transaction. Returns the new snapshot's number.
Result<std::int64_t> store_snapshot(Database& db, const std::string& project_id, const core::ad::Connection& connection,
                                    const std::string& read_started_at, const storage::ReadMarks& marks,
                                    const std::vector<model::SnapshotUser>& users, bool quiet) {
  if (users.size() > 4294967295U) return std::unexpected(core::CoreError::storage("too many users for one snapshot"));
  VEXA_TRY(storage::Transaction tx, storage::Transaction::begin(db));
  std::int64_t snapshot_id = 0;
  {
    VEXA_TRY(Statement insert, db.prepare("INSERT INTO snapshots (project_id, provider, domain, server, base_dn, "
                                          "taken_at, user_count, read_started_at, read_last_audit_id, read_last_send_id) "
                                          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)"));
    const std::string taken_at = core::now_rfc3339();
    VEXA_CHECK(insert.bind(1, std::string_view(project_id)));
    VEXA_CHECK(insert.bind(2, core::ad::provider_text(connection.provider)));
    VEXA_CHECK(insert.bind(3, std::string_view(connection.domain)));
    VEXA_CHECK(insert.bind(4, std::string_view(connection.server)));
    VEXA_CHECK(insert.bind(5, std::string_view(connection.base_dn)));
    VEXA_CHECK(insert.bind(6, std::string_view(taken_at)));
    VEXA_CHECK(insert.bind(7, static_cast<std::int64_t>(users.size())));
    VEXA_CHECK(insert.bind(8, std::string_view(read_started_at)));
    VEXA_CHECK(insert.bind(9, marks.last_audit_id));
    VEXA_CHECK(insert.bind(10, marks.last_send_id));
    VEXA_CHECK(insert.run());
    snapshot_id = db.last_insert_rowid();
  }
  {
    VEXA_TRY(Statement drop, db.prepare("DELETE FROM snapshot_users WHERE snapshot_id IN (SELECT id FROM snapshots "
                                        "WHERE project_id = ?1 AND id <> ?2)"));
    VEXA_CHECK(drop.bind(1, std::string_view(project_id)));
    VEXA_CHECK(drop.bind(2, snapshot_id));
    VEXA_CHECK(drop.run());
  }
  VEXA_TRY(Statement insert, db.prepare("INSERT INTO snapshot_users (snapshot_id, dn, display_name, account_name, "
                                        "attributes) VALUES (?1, ?2, ?3, ?4, ?5)"));
  for (const model::SnapshotUser& user : users) {
    VEXA_TRY(const std::string attributes, model::serialize_user_attributes(user.attributes));
    insert.reset();
    VEXA_CHECK(insert.bind(1, snapshot_id));
    VEXA_CHECK(insert.bind(2, std::string_view(user.dn)));
    VEXA_CHECK(insert.bind(3, std::string_view(user.display_name)));
    VEXA_CHECK(insert.bind(4, std::string_view(user.account_name)));
    VEXA_CHECK(insert.bind(5, std::string_view(attributes)));
    VEXA_CHECK(insert.run());
  }
  if (quiet) VEXA_CHECK(core::changes::settle_on_directory_read(db, project_id, connection.directory_id, users));
  VEXA_CHECK(tx.commit());
  return snapshot_id;
}

Result<std::string> read_directory_in(AppState& state, const std::string& project_id) {
  VEXA_TRY(const std::shared_ptr<core::ad::DirectoryProvider> provider, connected_provider(state));
  // The marks are taken before the read begins, so whatever a run writes from now on counts as
  // possibly missing from the users read.
  storage::ReadMarks marks;
  {
    auto db = state.db.lock();
    VEXA_CHECK(storage::get_project(*db, project_id));
    VEXA_TRY(marks, storage::read_marks(*db));
  }

  std::vector<std::string> names;
  for (const auto& attribute : core::workflow::supported_attributes()) names.push_back(attribute.ldap_name);
  // No lock is held while the directory is read. Whether a directory operation runs meanwhile is
  // looked at before and after: a modification of one could be on its way while a user is read.
  const std::string read_started_at = core::now_rfc3339();
  const std::uint64_t epoch = state.operation_epoch.load();
  Result<std::vector<model::SnapshotUser>> users = provider->read_users(names);
  // A read that the end of the connection broke off says that the connection was lost, as every
  // later command does, rather than how the client noticed.
  if (!users) return std::unexpected(unless_lost(*provider, std::move(users).error()));

  const core::ad::Connection& connection = provider->connection();
  auto db = state.db.lock();
  VEXA_CHECK(storage::get_project(*db, project_id));  // it may have been deleted meanwhile
  // Under the db lock: an operation that starts from now on reads the sends after this stores them.
  const bool quiet = epoch % 2 == 0 && state.operation_epoch.load() == epoch;
  VEXA_TRY(const std::int64_t snapshot_id,
           store_snapshot(*db, project_id, connection, read_started_at, marks, *users, quiet));
  VEXA_TRY(const model::Snapshot snapshot, storage::get_snapshot(*db, snapshot_id));
  return model::serialize_snapshot(snapshot);
}

Result<std::string> latest_snapshot_in(Database& db, const std::string& project_id) {
  VEXA_TRY(const std::optional<model::Snapshot> snapshot, storage::find_latest_snapshot(db, project_id));
  if (!snapshot) return std::string(kNullReply);
  return model::serialize_snapshot(*snapshot);
}

Result<std::string> list_attributes_in(Database& db, const std::string& project_id,
                                       const std::optional<std::string>& plan_id) {
  VEXA_TRY(workflow::LatestSnapshotUsers users, workflow::LatestSnapshotUsers::open(db, project_id));
  std::vector<model::NormGroup> groups;
  if (plan_id && !plan_id->empty()) {
    VEXA_TRY(groups, users.after_the_users(storage::list_plan_groups(db, *plan_id)));
  }
  const std::vector<workflow::AttributeInfo> attributes = workflow::supported_attributes();
  std::vector<workflow::AttributeOverviewAccumulator> overviews;
  overviews.reserve(attributes.size());
  for (const workflow::AttributeInfo& attribute : attributes) overviews.emplace_back(attribute, groups);
  VEXA_CHECK(users.for_each([&](const model::SnapshotUser& user) {
    for (workflow::AttributeOverviewAccumulator& overview : overviews) overview.add_user(user);
  }));

  nlohmann::ordered_json stats = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < attributes.size(); ++i) {
    nlohmann::ordered_json entry;
    entry["attribute"] = to_json(attributes[i]);
    entry["usersWithValue"] = overviews[i].users_with_value();
    entry["uniqueValues"] = overviews[i].unique_values();
    entry["groupedValues"] = overviews[i].grouped_values();
    stats.push_back(std::move(entry));
  }
  return model::dump_json(stats);
}

// The users of the latest snapshot that hold, under exactly `attribute`, one of `values`.
Result<std::string> find_users_with_values(Database& db, const std::string& project_id, const std::string& attribute,
                                           const std::vector<std::string>& values) {
  VEXA_TRY(workflow::LatestSnapshotUsers users, workflow::LatestSnapshotUsers::open(db, project_id));
  const std::unordered_set<std::string_view> wanted(values.begin(), values.end());
  std::vector<model::SnapshotUser> found;
  VEXA_CHECK(users.for_each([&](model::SnapshotUser& user) {
    const auto held = user.attributes.find(attribute);
    if (held == user.attributes.end()) return;
    if (std::ranges::any_of(held->second, [&](const std::string& v) { return wanted.contains(v); })) {
      found.push_back(std::move(user));
    }
  }));
  return model::serialize_snapshot_users(found);
}

Result<std::string> build_attribute_overview_reply(Database& db, const std::string& project_id,
                                                   const std::string& plan_id, const std::string& attribute) {
  const std::optional<workflow::AttributeInfo> row = workflow::find_attribute(attribute);
  if (!row) {
    return std::unexpected(core::CoreError::validation(fmt::format("'{}' is not a supported attribute", attribute)));
  }
  VEXA_TRY(workflow::LatestSnapshotUsers users, workflow::LatestSnapshotUsers::open(db, project_id));
  VEXA_TRY(const std::vector<model::NormGroup> groups, users.after_the_users(storage::list_plan_groups(db, plan_id)));
  workflow::AttributeOverviewAccumulator overview(*row, groups);
  VEXA_CHECK(users.for_each([&](const model::SnapshotUser& user) { overview.add_user(user); }));
  return workflow::serialize_attribute_overview(std::move(overview).finish());
}

Result<std::string> preview_plan_in(Database& db, const std::string& plan_id) {
  VEXA_TRY(const workflow::Preview preview, workflow::build_preview(db, plan_id));
  return workflow::serialize_preview(preview);
}

}  // namespace

Reply read_directory(const CommandContext& ctx) {
  VEXA_TRY(const std::string project_id, ctx.args.text("projectId"));
  return to_reply(read_directory_in(ctx.state, project_id));
}

Reply latest_snapshot(const CommandContext& ctx) {
  VEXA_TRY(const std::string project_id, ctx.args.text("projectId"));
  auto db = ctx.state.db.lock();
  return to_reply(latest_snapshot_in(*db, project_id));
}

}  // namespace vexa::app::commands

namespace vexa::app::commands {

Reply list_attributes(const CommandContext& ctx) {
  VEXA_TRY(const std::string project_id, ctx.args.text("projectId"));
  VEXA_TRY(const std::optional<std::string> plan_id, ctx.args.optional_text("planId"));
  auto db = ctx.state.db.lock();
  return to_reply(list_attributes_in(*db, project_id, plan_id));
}

Reply users_with_values(const CommandContext& ctx) {
  VEXA_TRY(const std::string project_id, ctx.args.text("projectId"));
  VEXA_TRY(const std::string attribute, ctx.args.text("attribute"));
  VEXA_TRY(const std::vector<std::string> values, ctx.args.texts("values"));
  auto db = ctx.state.db.lock();
  return to_reply(find_users_with_values(*db, project_id, attribute, values));
}

Reply attribute_overview(const CommandContext& ctx) {
  VEXA_TRY(const std::string project_id, ctx.args.text("projectId"));
  VEXA_TRY(const std::string plan_id, ctx.args.text("planId"));
  VEXA_TRY(const std::string attribute, ctx.args.text("attribute"));
  auto db = ctx.state.db.lock();
  return to_reply(build_attribute_overview_reply(*db, project_id, plan_id, attribute));
}

Reply preview_plan(const CommandContext& ctx) {
  VEXA_TRY(const std::string plan_id, ctx.args.text("planId"));
  auto db = ctx.state.db.lock();
  return to_reply(preview_plan_in(*db, plan_id));
}

}  // namespace vexa::app::commands
