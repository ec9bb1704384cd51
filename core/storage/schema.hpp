#pragma once
// The database file format: the ordered list of schema migrations and how they are applied.

#include <cstdint>
#include <span>
#include <string_view>

#include "core/storage/sqlite.hpp"

namespace vexa::core::storage {

// Migration n is migrations()[n - 1]; user_version holds the number of the last one applied.
std::span<const std::string_view> migrations();

// Reads user_version and applies every migration after it, each as one transaction. A version
// that is negative or beyond the known migrations is used as found. A failing migration commits
// nothing and leaves the version where it was.
Result<void> migrate(Database& db);

// Opens the database file of the program: foreign keys on, write-ahead logging, migrated.
Result<Database> open_database(const std::filesystem::path& path);

}  // namespace vexa::core::storage
