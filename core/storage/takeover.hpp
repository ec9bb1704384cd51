#pragma once
// The one-time takeover of the older product's database.

#include <filesystem>
#include <string>

#include "core/model/core_error.hpp"

namespace vexa::core::storage {

inline constexpr std::string_view kDatabaseFile = "vexa-orrin.db";
inline constexpr std::string_view kOlderFolder = "com.dirquill.desktop";
inline constexpr std::string_view kOlderDatabaseFile = "dir-quill.db";

// Prepares `data_dir` for opening its database. While `vexa-orrin.db` does not exist, a stale
// "-wal" or "-shm" beside the missing file is removed (applied to a new file it would corrupt
// it), and when the sibling folder holds `dir-quill.db`, that file and its "-wal" and "-shm"
// files are copied in: first all of them to temporary names, and only when every copy succeeded
// moved into place, the main file last. A start that dies half-way therefore leaves no
// `vexa-orrin.db` and the next start tries again. The copies are readable and writable by the
// owner alone, whatever the older files' mode; the older files are only read.
//
// Fails with a text naming the file that could not be copied and what to change; then nothing is
// left behind.
std::expected<void, std::string> take_over_older_database(const std::filesystem::path& data_dir);

}  // namespace vexa::core::storage
