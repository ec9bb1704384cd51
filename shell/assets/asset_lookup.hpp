#pragma once
// Which file of the table answers a requested path.

#include <string_view>

#include "shell/assets/asset_table.hpp"

namespace vexa::shell::assets {

// The file whose key is exactly `key`, or null.
const EmbeddedFile* find_file(const AssetTable& table, std::string_view key);

// The file that answers a request for `path` (a URL path, possibly with a query or fragment,
// which are ignored). A path that is a key is answered by its file. Any other path is a route of
// the single-page front end reached by a reload, and is answered by a start page: after one
// trailing "/" is dropped, the path with ".html" appended, else with "/index.html" appended, else
// "/index.html" (also for the empty path). Null only when the table has no "/index.html".
const EmbeddedFile* find_asset(const AssetTable& table, std::string_view path);

}  // namespace vexa::shell::assets
