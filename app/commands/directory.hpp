#pragma once
// The snapshot, attribute and preview commands. read_directory is asynchronous and holds db
// only around its two short sections, never while the directory is read; the others are
// synchronous and hold db for their whole body.

#include "app/dispatch.hpp"

namespace vexa::app::commands {

Reply read_directory(const CommandContext& ctx);
Reply latest_snapshot(const CommandContext& ctx);
Reply list_attributes(const CommandContext& ctx);
Reply users_with_values(const CommandContext& ctx);
Reply attribute_overview(const CommandContext& ctx);
Reply preview_plan(const CommandContext& ctx);

}  // namespace vexa::app::commands
