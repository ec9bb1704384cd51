/*
 * Gets the host's data folder, creates it, takes the folder's lock, runs the one-time takeover of
 * the older database, then opens the database and hands the lock and the database to a new
 * AppState registered with the host. Any failing step ends the start with its error text. The lock
 * comes before the takeover and the open so that nothing in the folder is touched without it.
 */
#include <filesystem>
#include <system_error>

#include "app/hooks.hpp"
#include "app/state.hpp"
#include "core/storage/schema.hpp"
#include "core/storage/takeover.hpp"

namespace vexa::app {

std::expected<void, std::string> setup_app_state(shell::Host& host) {
  namespace fs = std::filesystem;
  auto data_dir = host.app_data_dir();
  if (!data_dir) return std::unexpected(data_dir.error());

  std::error_code ec;
  fs::create_directories(*data_dir, ec);
  if (ec) return std::unexpected(ec.message());

  // Before anything in the folder is read or written: a second copy stops here and changes
  // nothing.
  auto lock = core::storage::FolderLock::acquire(*data_dir);
  if (!lock) return std::unexpected(lock.error());

  if (auto taken = core::storage::take_over_older_database(*data_dir); !taken) {
    return std::unexpected(taken.error());
  }

  auto db = core::storage::open_database(*data_dir / core::storage::kDatabaseFile);
  if (!db) return std::unexpected(core::fmt_core_error(db.error()));

  // The AppState now owns the lock, so the folder stays locked for the rest of the process.
  host.manage(std::make_shared<AppState>(std::move(*lock), std::move(*db)));
  return {};
}

}  // namespace vexa::app
