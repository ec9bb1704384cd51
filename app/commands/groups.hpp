#pragma once
// The group commands and the plan edit history. All synchronous. Group edits, undo and redo
// take db and then plan_history and hold both to the end; plan_history_state takes only
// plan_history.

#include "app/dispatch.hpp"

namespace vexa::app::commands {

Reply create_group(const CommandContext& ctx);
Reply update_group(const CommandContext& ctx);
Reply delete_group(const CommandContext& ctx);
Reply undo_plan_edit(const CommandContext& ctx);
Reply redo_plan_edit(const CommandContext& ctx);
Reply plan_history_state(const CommandContext& ctx);

}  // namespace vexa::app::commands
