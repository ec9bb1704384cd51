#pragma once
// The run commands. apply_plan, rollback_run and redo_run are asynchronous and hold the operation
// permit for their whole run, reporting each recorded change as a "run-progress" event;
// list_runs, run_details and audit_log are synchronous reads.

#include "app/dispatch.hpp"

namespace vexa::app::commands {

// Without a limit the audit log answers this many entries, newest first.
inline constexpr std::uint32_t kDefaultAuditLimit = 5000;

Reply apply_plan(const CommandContext& ctx);
Reply rollback_run(const CommandContext& ctx);
Reply redo_run(const CommandContext& ctx);
Reply list_runs(const CommandContext& ctx);
Reply run_details(const CommandContext& ctx);
Reply audit_log(const CommandContext& ctx);

}  // namespace vexa::app::commands
