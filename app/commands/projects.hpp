#pragma once
// The project and plan commands: the user's configuration. All synchronous; each holds db for
// its whole body, and delete_plan takes plan_history after releasing db.

#include "app/dispatch.hpp"

namespace vexa::app::commands {

Reply list_projects(const CommandContext& ctx);
Reply create_project(const CommandContext& ctx);
Reply update_project(const CommandContext& ctx);
Reply delete_project(const CommandContext& ctx);
Reply list_plans(const CommandContext& ctx);
Reply create_plan(const CommandContext& ctx);
Reply rename_plan(const CommandContext& ctx);
Reply delete_plan(const CommandContext& ctx);

}  // namespace vexa::app::commands
