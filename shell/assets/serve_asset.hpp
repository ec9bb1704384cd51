#pragma once
// Answers one request of the page for a path: the shared serving code of the window's URI scheme
// and of the headless driver's asset requests. Any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/assets/asset_table.hpp"

namespace vexa::shell::assets {

struct AssetResponse {
  std::uint16_t status = 200;
  // In the order in which they are sent; names as written here.
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::uint8_t> body;
};

// The response for `path` from `table`: the file that find_asset chooses, decoded, with its media
// type; an HTML page also carries the content security policy with its own inline-script hashes
// and every module hash. 404 only when the table has no start page at all.
//
// A stream of the table that does not decode is a fault of the build and ends the process.
AssetResponse serve_asset(const AssetTable& table, std::string_view path);

// The same from the program's embedded front end.
AssetResponse serve_asset(std::string_view path);

}  // namespace vexa::shell::assets
