#include "core/storage/takeover.hpp"

#include <array>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace vexa::core::storage {
namespace fs = std::filesystem;
namespace {

constexpr std::array<std::string_view, 3> kSuffixes{"", "-wal", "-shm"};
constexpr std::string_view kTemporarySuffix = ".takeover";
constexpr fs::perms kOwnFileMode = fs::perms::owner_read | fs::perms::owner_write;

// A file "exists" when its metadata can be read.
bool metadata_readable(const fs::path& path) {
  std::error_code ec;
  (void)fs::status(path, ec);
  return !ec;
}

fs::path with_suffix(const fs::path& dir, std::string_view file, std::string_view suffix) {
  return dir / fmt::format("{}{}", file, suffix);
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

}  // namespace

std::expected<void, std::string> take_over_older_database(const fs::path& data_dir) {
  const fs::path target = data_dir / kDatabaseFile;
  if (metadata_readable(target)) return {};

  for (std::string_view suffix : kSuffixes) {
    // Leftovers of an interrupted takeover, and a log that belongs to no database.
    remove_quietly(with_suffix(data_dir, kDatabaseFile, fmt::format("{}{}", suffix, kTemporarySuffix)));
    if (!suffix.empty()) {
      std::error_code ec;
      const fs::path stale = with_suffix(data_dir, kDatabaseFile, suffix);
      if (metadata_readable(stale) && !fs::remove(stale, ec) && ec) {
        return std::unexpected(fmt::format("Cannot remove the stale file {}: {}", stale.string(), ec.message()));
      }
    }
  }

  const fs::path parent = data_dir.parent_path();
  if (parent.empty() || parent == data_dir) return {};
  const fs::path old_dir = parent / kOlderFolder;
  if (!metadata_readable(old_dir / kOlderDatabaseFile)) return {};

  struct Copied {
    fs::path temporary;
    fs::path final_name;
  };
  std::vector<Copied> copied;
  for (std::string_view suffix : kSuffixes) {
    const fs::path source = with_suffix(old_dir, kOlderDatabaseFile, suffix);
    if (!metadata_readable(source)) continue;
    Copied file{with_suffix(data_dir, kDatabaseFile, fmt::format("{}{}", suffix, kTemporarySuffix)),
                with_suffix(data_dir, kDatabaseFile, suffix)};
    std::error_code ec;
    fs::copy_file(source, file.temporary, fs::copy_options::overwrite_existing, ec);
    // The copy is this program's file, with the mode of the files it makes itself: a read-only
    // older file would otherwise give a database that refuses every change.
    if (!ec) fs::permissions(file.temporary, kOwnFileMode, fs::perm_options::replace, ec);
    if (ec) {
      remove_quietly(file.temporary);
      for (const Copied& done : copied) remove_quietly(done.temporary);
      return std::unexpected(fmt::format(
          "Cannot copy the older database file {}: {}. Make it readable for this user, or move the folder {} "
          "away to start without the older data.",
          source.string(), ec.message(), old_dir.string()));
    }
    copied.push_back(std::move(file));
  }

  // The main file goes last: until it is in place, the next start sees no database and
  // starts the takeover over.
  for (auto it = copied.rbegin(); it != copied.rend(); ++it) {
    std::error_code ec;
    fs::rename(it->temporary, it->final_name, ec);
    if (ec) {
      for (const Copied& file : copied) {
        remove_quietly(file.temporary);
        if (file.final_name != target) remove_quietly(file.final_name);
      }
      return std::unexpected(
          fmt::format("Cannot move the copied database file into place {}: {}", it->final_name.string(), ec.message()));
    }
  }
  return {};
}

}  // namespace vexa::core::storage
