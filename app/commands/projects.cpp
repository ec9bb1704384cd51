/*
 * Implements the project and plan commands over the database. Each public command reads its
 * arguments, locks db and passes the Database to a helper in the anonymous namespace, which runs
 * the SQL and serializes the result for to_reply. Inserts and updates read the row back through
 * get_project or get_plan, so the reply shows what was stored rather than the inputs. Updates,
 * renames and deletes pass the changed-row count to ensure_found. delete_plan releases db before
 * it locks plan_history and clears that plan's edit history.
 */
#include "app/commands/projects.hpp"

#include <fmt/format.h>

#include "app/reply.hpp"
#include "core/model/ids.hpp"
#include "core/model/records_json.hpp"
#include "core/model/try.hpp"
#include "core/storage/queries.hpp"

namespace vexa::app::commands {
namespace {

using core::Result;
using core::model::ConnectionProfile;
using core::storage::Database;
using core::storage::Statement;
namespace storage = core::storage;
namespace model = core::model;

// Binds each param as text to ?1, ?2, ... in list order, so the first element fills ?1. A
// placeholder used twice, like ?4 for both timestamps in the inserts, needs only one entry. The
// first failing prepare or bind ends the call before the statement runs.
Result<void> run_with(Database& db, std::string_view sql, std::initializer_list<std::string_view> params) {
  VEXA_TRY(Statement stmt, db.prepare(sql));
  int index = 1;
  for (std::string_view p : params) VEXA_CHECK(stmt.bind(index++, p));
  return stmt.run();
}

Result<std::string> list_projects_in(Database& db) {
  // The ordering is appended to the shared base query, so projects come back sorted by name.
  VEXA_TRY(Statement stmt, db.prepare(fmt::format("{} ORDER BY name", storage::kProjectsBase)));
  VEXA_TRY(auto projects, storage::collect_rows(stmt, storage::map_project_row));
  return serialize_list(projects);
}

Result<std::string> create_project_in(Database& db, std::string_view name, const ConnectionProfile& connection) {
  // The name stored and checked is the one require_text returns, not the raw argument.
  VEXA_TRY(const std::string trimmed, storage::require_text(name, "Project name"));
  const std::string id = core::new_id();
  // One timestamp fills both created_at and updated_at through the repeated ?4, so a new project
  // starts with equal values.
  const std::string now = core::now_rfc3339();
  VEXA_TRY(const std::string profile, model::serialize_connection_profile(connection));
  VEXA_CHECK(run_with(db,
                      "INSERT INTO projects (id, name, connection, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?4)",
                      {id, trimmed, profile, now}));
  VEXA_TRY(const model::Project project, storage::get_project(db, id));
  return model::serialize_project(project);
}

Result<std::string> update_project_in(Database& db, std::string_view id, std::string_view name,
                                      const ConnectionProfile& connection) {
  VEXA_TRY(const std::string trimmed, storage::require_text(name, "Project name"));
  VEXA_TRY(const std::string profile, model::serialize_connection_profile(connection));
  const std::string now = core::now_rfc3339();
  VEXA_CHECK(run_with(db, "UPDATE projects SET name = ?2, connection = ?3, updated_at = ?4 WHERE id = ?1",
                      {id, trimmed, profile, now}));
  // changes() counts the rows the UPDATE just touched, so it must be read before any other
  // statement runs; no project is reread when the count check fails.
  VEXA_CHECK(storage::ensure_found(db.changes(), "project"));
  VEXA_TRY(const model::Project project, storage::get_project(db, id));
  return model::serialize_project(project);
}

Result<std::int64_t> count_runs(Database& db, std::string_view project_id) {
  VEXA_TRY(Statement stmt, db.prepare("SELECT COUNT(*) FROM runs WHERE project_id = ?1"));
  VEXA_CHECK(stmt.bind(1, project_id));
  VEXA_TRY(const bool row, stmt.step());
  // COUNT(*) yields a row even when nothing matches, so a missing row is treated as a storage
  // error rather than read as zero.
  if (!row) return std::unexpected(core::CoreError::storage("COUNT returned no row"));
  return stmt.integer(0);
}

// Deletes the project with everything that cascades from it.
Result<void> delete_project_in(Database& db, std::string_view id) {
  // The count and the DELETE run under the caller's single hold of db, so no run can be recorded
  // between them. A count of 1 already refuses the delete; only a project with zero runs is
  // removed.
  VEXA_TRY(const std::int64_t runs, count_runs(db, id));
  if (runs > 0) {
    return std::unexpected(core::CoreError::validation("Projects with executed runs cannot be deleted (audit trail)"));
  }
  VEXA_CHECK(run_with(db, "DELETE FROM projects WHERE id = ?1", {id}));
  return storage::ensure_found(db.changes(), "project");
}

Result<std::string> list_plans_in(Database& db, std::string_view project_id) {
  // The plans base query uses the alias p, so the filter and the ordering name p.project_id and
  // p.name.
  VEXA_TRY(Statement stmt, db.prepare(fmt::format("{} WHERE p.project_id = ?1 ORDER BY p.name", storage::kPlansBase)));
  VEXA_CHECK(stmt.bind(1, project_id));
  VEXA_TRY(auto plans, storage::collect_rows(stmt, storage::map_plan_row));
  return serialize_list(plans);
}

Result<std::string> create_plan_in(Database& db, std::string_view project_id, std::string_view name) {
  VEXA_TRY(const std::string trimmed, storage::require_text(name, "Plan name"));
  // The project is looked up first, so an unknown projectId fails with get_project's error before
  // any insert is tried.
  VEXA_CHECK(storage::get_project(db, project_id));
  const std::string id = core::new_id();
  const std::string now = core::now_rfc3339();
  VEXA_CHECK(run_with(db, "INSERT INTO plans (id, project_id, name, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?4)",
                      {id, project_id, trimmed, now}));
  VEXA_TRY(const model::Plan plan, storage::get_plan(db, id));
  return model::serialize_plan(plan);
}

Result<std::string> rename_plan_in(Database& db, std::string_view plan_id, std::string_view name) {
  VEXA_TRY(const std::string trimmed, storage::require_text(name, "Plan name"));
  const std::string now = core::now_rfc3339();
  VEXA_CHECK(run_with(db, "UPDATE plans SET name = ?2, updated_at = ?3 WHERE id = ?1", {plan_id, trimmed, now}));
  VEXA_CHECK(storage::ensure_found(db.changes(), "plan"));
  VEXA_TRY(const model::Plan plan, storage::get_plan(db, plan_id));
  return model::serialize_plan(plan);
}

Result<void> delete_plan_in(Database& db, std::string_view plan_id) {
  VEXA_CHECK(run_with(db, "DELETE FROM plans WHERE id = ?1", {plan_id}));
  return storage::ensure_found(db.changes(), "plan");
}

}  // namespace

Reply list_projects(const CommandContext& ctx) {
  auto db = ctx.state.db.lock();
  return to_reply(list_projects_in(*db));
}

Reply create_project(const CommandContext& ctx) {
  VEXA_TRY(const std::string name, ctx.args.text("name"));
  VEXA_TRY(const ConnectionProfile connection, ctx.args.record("connection", &model::connection_profile_from_json));
  auto db = ctx.state.db.lock();
  return to_reply(create_project_in(*db, name, connection));
}

Reply update_project(const CommandContext& ctx) {
  VEXA_TRY(const std::string id, ctx.args.text("id"));
  VEXA_TRY(const std::string name, ctx.args.text("name"));
  VEXA_TRY(const ConnectionProfile connection, ctx.args.record("connection", &model::connection_profile_from_json));
  auto db = ctx.state.db.lock();
  return to_reply(update_project_in(*db, id, name, connection));
}

Reply delete_project(const CommandContext& ctx) {
  VEXA_TRY(const std::string id, ctx.args.text("id"));
  // The edit history of the plans that go with the project stays as it is: it lives until the
  // process ends, and plan_history_state still answers for those plan ids. An undo there cannot
  // bring groups back without their plan: the database refuses groups of a plan that is gone.
  auto db = ctx.state.db.lock();
  // Success has no record to serialize, so the answer is kNullReply, and the error is turned into
  // a Rejection here.
  if (auto deleted = delete_project_in(*db, id); !deleted) return std::unexpected(Rejection::of(deleted.error()));
  return std::string(kNullReply);
}

Reply list_plans(const CommandContext& ctx) {
  VEXA_TRY(const std::string project_id, ctx.args.text("projectId"));
  auto db = ctx.state.db.lock();
  return to_reply(list_plans_in(*db, project_id));
}

Reply create_plan(const CommandContext& ctx) {
  VEXA_TRY(const std::string project_id, ctx.args.text("projectId"));
  VEXA_TRY(const std::string name, ctx.args.text("name"));
  auto db = ctx.state.db.lock();
  return to_reply(create_plan_in(*db, project_id, name));
}

Reply rename_plan(const CommandContext& ctx) {
  VEXA_TRY(const std::string plan_id, ctx.args.text("planId"));
  VEXA_TRY(const std::string name, ctx.args.text("name"));
  auto db = ctx.state.db.lock();
  return to_reply(rename_plan_in(*db, plan_id, name));
}

Reply delete_plan(const CommandContext& ctx) {
  VEXA_TRY(const std::string plan_id, ctx.args.text("planId"));
  {
    // The inner scope releases db before plan_history is locked, so this command holds only one of
    // the two at a time.
    auto db = ctx.state.db.lock();
    if (auto deleted = delete_plan_in(*db, plan_id); !deleted) return std::unexpected(Rejection::of(deleted.error()));
  }
  auto history = ctx.state.plan_history.lock();
  // History is forgotten only after the row is gone; a failed delete returns above and leaves the
  // plan's history in place.
  core::history::forget_plan(*history, plan_id);
  return std::string(kNullReply);
}

}  // namespace vexa::app::commands
