/*
 * Commands that create, change and delete a plan's groups, and that step a plan's edit history
 * back and forth. Each command reads its arguments first, then takes the locks it needs: db is
 * always locked before plan_history. A helper then does the database work. The create, update and
 * delete helpers read the plan's group list before the change and push it with push_plan_history
 * only after every database step has succeeded. Undo and redo share history_step and differ only
 * in which of the two stacks is passed first.
 */
#include "app/commands/groups.hpp"

#include "app/reply.hpp"
#include "core/history/plan_history.hpp"
#include "core/model/ids.hpp"
#include "core/model/records_json.hpp"
#include "core/model/try.hpp"
#include "core/storage/queries.hpp"
#include "core/workflow/attributes.hpp"

namespace vexa::app::commands {
namespace {

using core::Result;
using core::history::PlanHistory;
using core::model::GroupDraft;
using core::storage::Database;
using core::storage::Statement;
namespace history = core::history;
namespace model = core::model;
namespace storage = core::storage;

Result<std::string> create_group_in(Database& db, PlanHistory& hist, const std::string& plan_id,
                                    const GroupDraft& draft) {
  // An unknown planId fails here, before anything is read or written.
  VEXA_CHECK(storage::get_plan(db, plan_id));
  // The list taken before the insert serves twice: the draft is validated against it, and it is
  // what gets pushed onto the history.
  VEXA_TRY(history::GroupList before, storage::list_plan_groups(db, plan_id));
  // Passes no group id, where update passes the id of the group being edited.
  VEXA_TRY(const GroupDraft valid, core::workflow::validate_group(draft, before, std::nullopt));

  const std::string id = core::new_id();
  const std::string now = core::now_rfc3339();
  VEXA_TRY(const std::string values, model::serialize_source_values(valid.source_values));
  // ?6 is bound once and fills both created_at and updated_at, so a new group's two timestamps are
  // equal.
  VEXA_TRY(Statement insert, db.prepare("INSERT INTO norm_groups (id, plan_id, attribute, source_values, target_value, "
                                        "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6)"));
  VEXA_CHECK(insert.bind(1, std::string_view(id)));
  VEXA_CHECK(insert.bind(2, std::string_view(plan_id)));
  VEXA_CHECK(insert.bind(3, std::string_view(valid.attribute)));
  VEXA_CHECK(insert.bind(4, std::string_view(values)));
  VEXA_CHECK(insert.bind(5, std::string_view(valid.target_value)));
  VEXA_CHECK(insert.bind(6, std::string_view(now)));
  VEXA_CHECK(insert.run());
  VEXA_CHECK(storage::touch_plan(db, plan_id));
  // The reply is the row read back from the database, not the draft.
  VEXA_TRY(const model::NormGroup group, storage::get_group(db, id));
  // This is reached only when every step above succeeded, so a failed create leaves the history
  // untouched.
  history::push_plan_history(hist, plan_id, std::move(before));
  return model::serialize_norm_group(group);
}

Result<std::string> update_group_in(Database& db, PlanHistory& hist, const std::string& group_id,
                                    const GroupDraft& draft) {
  // The existing row supplies the plan id; an unknown groupId fails here.
  VEXA_TRY(const model::NormGroup existing, storage::get_group(db, group_id));
  VEXA_TRY(history::GroupList before, storage::list_plan_groups(db, existing.plan_id));
  // The list passed in still holds this group's old values, together with its id.
  VEXA_TRY(const GroupDraft valid, core::workflow::validate_group(draft, before, group_id));

  VEXA_TRY(const std::string values, model::serialize_source_values(valid.source_values));
  const std::string now = core::now_rfc3339();
  VEXA_TRY(Statement update, db.prepare("UPDATE norm_groups SET attribute = ?2, source_values = ?3, target_value = ?4, "
                                        "updated_at = ?5 WHERE id = ?1"));
  VEXA_CHECK(update.bind(1, std::string_view(group_id)));
  VEXA_CHECK(update.bind(2, std::string_view(valid.attribute)));
  VEXA_CHECK(update.bind(3, std::string_view(values)));
  VEXA_CHECK(update.bind(4, std::string_view(valid.target_value)));
  VEXA_CHECK(update.bind(5, std::string_view(now)));
  VEXA_CHECK(update.run());
  // This is checked right after the update and before touch_plan writes, so the count from
  // db.changes() is the update's own.
  VEXA_CHECK(storage::ensure_found(db.changes(), "group"));
  VEXA_TRY(const model::NormGroup group, storage::get_group(db, group_id));
  VEXA_CHECK(storage::touch_plan(db, existing.plan_id));
  history::push_plan_history(hist, existing.plan_id, std::move(before));
  return model::serialize_norm_group(group);
}

Result<void> delete_group_in(Database& db, PlanHistory& hist, const std::string& group_id) {
  // This lookup is the only existence check: an unknown groupId fails here, before the delete
  // runs.
  VEXA_TRY(const model::NormGroup existing, storage::get_group(db, group_id));
  VEXA_TRY(history::GroupList before, storage::list_plan_groups(db, existing.plan_id));
  VEXA_TRY(Statement del, db.prepare("DELETE FROM norm_groups WHERE id = ?1"));
  VEXA_CHECK(del.bind(1, std::string_view(group_id)));
  VEXA_CHECK(del.run());
  VEXA_CHECK(storage::touch_plan(db, existing.plan_id));
  history::push_plan_history(hist, existing.plan_id, std::move(before));
  return {};
}

enum class Step { Undo, Redo };

// Arguments are read before any lock is taken, so a bad planId is refused without waiting for db.
Reply history_step(const CommandContext& ctx, Step step) {
  VEXA_TRY(const std::string plan_id, ctx.args.text("planId"));
  // db is taken before plan_history, the same order the group commands use, so the two locks are
  // never taken in opposite orders.
  auto db = ctx.state.db.lock();
  auto hist = ctx.state.plan_history.lock();
  // Undo passes hist->undo as the source stack and hist->redo as the other stack; Redo swaps the
  // two.
  auto restored = step == Step::Undo ? history::restore_plan_groups(*db, plan_id, hist->undo, hist->redo)
                                     : history::restore_plan_groups(*db, plan_id, hist->redo, hist->undo);
  if (!restored) return std::unexpected(Rejection::of(restored.error()));
  // Replies with the plan's history state as it stands after the step.
  return history::serialize_history_state(history::history_state(*hist, plan_id));
}

}  // namespace

Reply create_group(const CommandContext& ctx) {
  VEXA_TRY(const std::string plan_id, ctx.args.text("planId"));
  // Any description from group_draft_from_json becomes the rejection text for the key "draft".
  VEXA_TRY(const GroupDraft draft, ctx.args.record("draft", &model::group_draft_from_json));
  auto db = ctx.state.db.lock();
  auto hist = ctx.state.plan_history.lock();
  return to_reply(create_group_in(*db, *hist, plan_id, draft));
}

Reply update_group(const CommandContext& ctx) {
  VEXA_TRY(const std::string group_id, ctx.args.text("groupId"));
  VEXA_TRY(const GroupDraft draft, ctx.args.record("draft", &model::group_draft_from_json));
  auto db = ctx.state.db.lock();
  auto hist = ctx.state.plan_history.lock();
  return to_reply(update_group_in(*db, *hist, group_id, draft));
}

Reply delete_group(const CommandContext& ctx) {
  VEXA_TRY(const std::string group_id, ctx.args.text("groupId"));
  auto db = ctx.state.db.lock();
  auto hist = ctx.state.plan_history.lock();
  // A successful delete replies null, since there is no group left to return.
  if (auto deleted = delete_group_in(*db, *hist, group_id); !deleted) {
    return std::unexpected(Rejection::of(deleted.error()));
  }
  return std::string(kNullReply);
}

Reply undo_plan_edit(const CommandContext& ctx) { return history_step(ctx, Step::Undo); }
Reply redo_plan_edit(const CommandContext& ctx) { return history_step(ctx, Step::Redo); }

Reply plan_history_state(const CommandContext& ctx) {
  VEXA_TRY(const std::string plan_id, ctx.args.text("planId"));
  // Only the history lock is taken, because the state is read from plan_history alone.
  auto hist = ctx.state.plan_history.lock();
  return history::serialize_history_state(history::history_state(*hist, plan_id));
}

}  // namespace vexa::app::commands
