/*
 * Implements the run commands. apply_plan, rollback_run and redo_run first take the operation
 * permit and fail at once with busy_error while another operation holds it. They then get the
 * connected provider, choose the run's changes under a short db lock, and hand them to
 * execute_changes, whose callback emits a run-progress event for each report. An apply creates its
 * run in create_checked_run, in the same hold of db that rebuilds and checks the preview.
 * list_runs, run_details and audit_log hold db for their whole body and serialize what they read.
 */
#include "app/commands/runs.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "app/commands/connection.hpp"
#include "app/reply.hpp"
#include "core/changes/database_access.hpp"
#include "core/changes/executor.hpp"
#include "core/changes/run_context.hpp"
#include "core/changes/runs_store.hpp"
#include "core/changes/send_journal.hpp"
#include "core/model/text.hpp"
#include "core/model/try.hpp"
#include "core/storage/queries.hpp"
#include "core/workflow/preview.hpp"
#include "core/workflow/same_directory.hpp"

namespace vexa::app::commands {
namespace {

using core::Result;
using core::storage::Database;
namespace changes = core::changes;
namespace model = core::model;
namespace storage = core::storage;
namespace workflow = core::workflow;

constexpr std::string_view kOutdatedSnapshotText =
    "The directory was changed by a run after this snapshot was read. Read the directory again before applying.";

// A progress record that cannot be written as JSON is dropped without an event, and the run goes
// on.
void emit_run_progress(shell::Host& host, const changes::RunProgress& progress) {
  auto payload = model::dump_json(to_json(progress));
  if (payload) host.emit("run-progress", std::move(*payload));
}

// The callback captures host by reference, so the context must not outlive the command that built
// it.
changes::ExecutorContext executor_context(const CommandContext& ctx,
                                          std::shared_ptr<core::ad::DirectoryProvider> provider) {
  shell::Host& host = ctx.host;
  return {std::move(provider), changes::DatabaseAccess::through(ctx.state.db),
          [&host](const changes::RunProgress& progress) { emit_run_progress(host, progress); }};
}

// The checks of an apply against the preview rebuilt under the db lock, and the run created from
// it in the same hold of the lock, so that no edit can fall between the check and the run.
Result<std::int64_t> create_checked_run(Database& db, const std::string& plan_id, const std::string& fingerprint,
                                        const std::optional<std::string>& confirmation,
                                        const core::ad::Connection& connection) {
  // The preview is rebuilt here rather than taken from the page, so every check below sees the
  // plan and snapshot as they stand under this lock.
  VEXA_TRY(const workflow::Preview preview, workflow::build_preview(db, plan_id));
  // The preview the page reviewed is checked first: a page that shows an older preview is told to
  // review again, whatever became of the snapshot.
  if (fingerprint != preview.fingerprint) return std::unexpected(core::CoreError::stale_preview());
  // The preview shows the directory as the snapshot read it; once a run has changed the directory
  // since, applying it again would only meet its own earlier work as conflicts.
  if (preview.snapshot.outdated) return std::unexpected(core::CoreError::validation(std::string(kOutdatedSnapshotText)));
  // An empty preview is refused before the confirmation check, so a plan with no changes never
  // creates a run.
  if (preview.changes.empty()) return std::unexpected(core::CoreError::validation("The plan contains no changes"));
  // A missing confirmation fails the same way as a wrong one. The input is trimmed, then compared
  // exactly with confirmation_word. The message names the word and the count, e.g. with 250
  // changes it ends "to confirm 250 changes".
  if (preview.summary.requires_typed_confirmation &&
      (!confirmation || model::trim_unicode_whitespace(*confirmation) != preview.confirmation_word)) {
    return std::unexpected(core::CoreError::validation(
        fmt::format("Type {} to confirm {} changes", preview.confirmation_word, preview.changes.size())));
  }
  // The snapshot's provider, domain and base DN are compared with those of the current connection,
  // so a preview read from one directory is not applied through a connection to another.
  VEXA_CHECK(workflow::ensure_same_directory(
      preview.snapshot.provider, preview.snapshot.domain, preview.snapshot.base_dn,
      {core::ad::provider_text(connection.provider), connection.domain, connection.base_dn}));
  VEXA_TRY(const model::Plan plan, storage::get_plan(db, plan_id));

  // The changes field starts empty here and is filled below. The domain, signed-in name and
  // directory id come from the live connection, not from the snapshot.
  changes::NewRun run{plan.project_id, plan_id, plan.name, preview.snapshot.id, connection.domain,
                      connection.authenticated_as, {}, connection.directory_id};
  run.changes.reserve(preview.changes.size());
  // Each planned change becomes one run change, in preview order, carrying its group id along.
  for (const workflow::PlannedChange& change : preview.changes) {
    run.changes.push_back({change.user_dn, change.display_name, change.attribute, change.old_value, change.new_value,
                           change.group_id});
  }
  return changes::create_run(db, run);
}

// The changes of the run that `mode` executes, in its order, read with the run's open sends.
Result<std::vector<changes::RunChange>> changes_to_execute(const CommandContext& ctx, std::int64_t run_id,
                                                           changes::RunAction mode) {
  // db is held only for these two reads and is released before execution starts.
  auto db = ctx.state.db.lock();
  VEXA_TRY(std::vector<changes::RunChange> all, changes::list_run_changes(*db, run_id));
  VEXA_TRY(const std::set<std::int64_t> open, changes::changes_with_open_sends(*db, run_id));
  // select_changes filters the full list by mode and takes the set of change ids with open sends
  // as input.
  return changes::select_changes(std::move(all), mode, open);
}

Result<std::string> run_reply(const Result<changes::Run>& run) {
  if (!run) return std::unexpected(run.error());
  return model::dump_json(to_json(*run));
}

Result<std::string> apply_in(const CommandContext& ctx, const std::string& plan_id, const std::string& fingerprint,
                             const std::optional<std::string>& confirmation) {
  // Without a connected provider this returns before any run is created.
  VEXA_TRY(std::shared_ptr<core::ad::DirectoryProvider> provider, connected_provider(ctx.state));
  // The lambda confines the db lock to creating the run, so it is released before
  // changes_to_execute locks db again.
  VEXA_TRY(const std::int64_t run_id, [&] {
    auto db = ctx.state.db.lock();
    return create_checked_run(*db, plan_id, fingerprint, confirmation, provider->connection());
  }());
  VEXA_TRY(std::vector<changes::RunChange> pending, changes_to_execute(ctx, run_id, changes::RunAction::Apply));
  return run_reply(changes::execute_changes(executor_context(ctx, provider), run_id, std::move(pending),
                                            changes::RunAction::Apply));
}

Result<std::string> rerun_in(const CommandContext& ctx, std::int64_t run_id, changes::RunAction mode) {
  VEXA_TRY(std::shared_ptr<core::ad::DirectoryProvider> provider, connected_provider(ctx.state));
  const changes::ExecutorContext context = executor_context(ctx, provider);
  // The loaded context is discarded; this call matters only for its failure, which stops the rerun
  // before any change is selected or executed.
  VEXA_CHECK(changes::load_run_context(context.database, run_id, provider->connection()));
  VEXA_TRY(std::vector<changes::RunChange> selected, changes_to_execute(ctx, run_id, mode));
  return run_reply(changes::execute_changes(context, run_id, std::move(selected), mode));
}

Reply rerun(const CommandContext& ctx, changes::RunAction mode) {
  VEXA_TRY(const std::int64_t run_id, ctx.args.integer("runId"));
  // The permit lives until rerun returns, so it covers the whole execution; the runId is read
  // first, so a bad argument never takes the permit.
  const std::optional<OperationPermit> permit = OperationPermit::try_take(ctx.state);
  if (!permit) return std::unexpected(Rejection::of(busy_error()));
  return to_reply(rerun_in(ctx, run_id, mode));
}

Result<std::string> list_runs_in(Database& db, const std::string& project_id) {
  // The filter is passed as SQL text with project_id bound to its ?1.
  VEXA_TRY(const std::vector<changes::Run> runs,
           changes::query_runs(db, "WHERE r.project_id = ?1", std::string_view(project_id)));
  return serialize_list(runs);
}

Result<std::string> run_details_in(Database& db, std::int64_t run_id) {
  VEXA_TRY(const changes::Run run, changes::get_run(db, run_id));
  VEXA_TRY(const std::vector<changes::RunChange> run_changes, changes::list_run_changes(db, run_id));
  nlohmann::ordered_json details;
  details["summary"] = to_json(run);
  details["changes"] = nlohmann::ordered_json::array();
  for (const changes::RunChange& change : run_changes) details["changes"].push_back(to_json(change));
  return model::dump_json(details);
}

Result<std::vector<changes::AuditEntry>> query_audit_log(Database& db, const std::string& project_id,
                                                         std::optional<std::int64_t> run_id,
                                                         std::optional<std::uint32_t> limit) {
  // "?2 IS NULL" makes the run filter optional: binding NULL lists every run of the project, and
  // binding an id keeps only that run. Rows come newest first by audit id and are capped at ?3.
  VEXA_TRY(storage::Statement stmt,
           db.prepare("SELECT a.id, a.run_id, a.change_id, a.ts, a.action, a.executed_by, a.user_dn, a.display_name, "
                      "a.attribute, a.before_value, a.after_value, a.group_id, a.result, a.message "
                      "FROM audit_log a JOIN runs r ON r.id = a.run_id "
                      "WHERE r.project_id = ?1 AND (?2 IS NULL OR a.run_id = ?2) "
                      "ORDER BY a.id DESC LIMIT ?3"));
  VEXA_CHECK(stmt.bind(1, std::string_view(project_id)));
  if (run_id) {
    VEXA_CHECK(stmt.bind(2, *run_id));
  } else {
    VEXA_CHECK(stmt.bind_null(2));
  }
  // Without a limit at most kDefaultAuditLimit rows are returned; the unsigned count is widened to
  // int64 for the bind.
  VEXA_CHECK(stmt.bind(3, static_cast<std::int64_t>(limit.value_or(kDefaultAuditLimit))));
  return storage::collect_rows(stmt, changes::map_audit_row);
}

}  // namespace

Reply apply_plan(const CommandContext& ctx) {
  VEXA_TRY(const std::string plan_id, ctx.args.text("planId"));
  VEXA_TRY(const std::string fingerprint, ctx.args.text("fingerprint"));
  VEXA_TRY(const std::optional<std::string> confirmation, ctx.args.optional_text("confirmation"));
  // The permit is taken only after all three arguments have been read, so a malformed call fails
  // without occupying it.
  const std::optional<OperationPermit> permit = OperationPermit::try_take(ctx.state);
  if (!permit) return std::unexpected(Rejection::of(busy_error()));
  return to_reply(apply_in(ctx, plan_id, fingerprint, confirmation));
}

Reply rollback_run(const CommandContext& ctx) { return rerun(ctx, changes::RunAction::Rollback); }
Reply redo_run(const CommandContext& ctx) { return rerun(ctx, changes::RunAction::Redo); }

Reply list_runs(const CommandContext& ctx) {
  VEXA_TRY(const std::string project_id, ctx.args.text("projectId"));
  auto db = ctx.state.db.lock();
  return to_reply(list_runs_in(*db, project_id));
}

Reply run_details(const CommandContext& ctx) {
  VEXA_TRY(const std::int64_t run_id, ctx.args.integer("runId"));
  auto db = ctx.state.db.lock();
  return to_reply(run_details_in(*db, run_id));
}

Reply audit_log(const CommandContext& ctx) {
  VEXA_TRY(const std::string project_id, ctx.args.text("projectId"));
  VEXA_TRY(const std::optional<std::int64_t> run_id, ctx.args.optional_integer("runId"));
  VEXA_TRY(const std::optional<std::uint32_t> limit, ctx.args.optional_count("limit"));
  auto db = ctx.state.db.lock();
  auto entries = query_audit_log(*db, project_id, run_id, limit);
  // A failed query becomes a Rejection here, because its result is a list of entries rather than
  // text for to_reply.
  if (!entries) return std::unexpected(Rejection::of(entries.error()));
  return to_reply(serialize_list(*entries));
}

}  // namespace vexa::app::commands
