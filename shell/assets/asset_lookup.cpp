/*
 * Resolves a request path to a file of the table by binary search over the path-sorted files, and
 * falls back from an exact key to start-page candidates.
 */
#include "shell/assets/asset_lookup.hpp"

#include <algorithm>
#include <string>

namespace vexa::shell::assets {

const EmbeddedFile* find_file(const AssetTable& table, std::string_view key) {
  // The files are sorted by path in byte order, which is std::string_view's order.
  const auto it = std::lower_bound(table.files.begin(), table.files.end(), key,
                                   [](const EmbeddedFile& file, std::string_view k) { return file.path < k; });
  return it != table.files.end() && it->path == key ? &*it : nullptr;
}

const EmbeddedFile* find_asset(const AssetTable& table, std::string_view path) {
  // The query and fragment are cut at the first '?' or '#', so "/a.js?v=2" looks up "/a.js".
  path = path.substr(0, path.find_first_of("?#"));
  if (const EmbeddedFile* exact = find_file(table, path)) return exact;

  if (path.ends_with('/')) path.remove_suffix(1);
  // For example, "/settings/" tries "/settings.html" and then "/settings/index.html", while "/"
  // becomes empty and goes straight to "/index.html".
  if (!path.empty()) {
    for (const std::string_view suffix : {std::string_view(".html"), std::string_view("/index.html")}) {
      const std::string candidate = std::string(path).append(suffix);
      if (const EmbeddedFile* page = find_file(table, candidate)) return page;
    }
  }
  return find_file(table, "/index.html");
}

}  // namespace vexa::shell::assets
