/*
 * Resolves a request through find_asset, decodes the chosen file's Brotli stream and attaches
 * headers in a fixed order: Content-Type, then the policy for HTML pages, then nosniff.
 */
#include "shell/assets/serve_asset.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "shell/assets/asset_lookup.hpp"
#include "shell/assets/brotli_decoder.hpp"
#include "shell/assets/content_security_policy.hpp"
#include "shell/assets/media_type.hpp"

namespace vexa::shell::assets {

AssetResponse serve_asset(const AssetTable& table, std::string_view path) {
  AssetResponse response;
  const EmbeddedFile* file = find_asset(table, path);
  // find_asset yields null only when the table has no "/index.html"; that case gets a plain-text
  // 404.
  if (file == nullptr) {
    response.status = 404;
    response.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
    constexpr std::string_view kText = "Not Found";
    response.body.assign(kText.begin(), kText.end());
    return response;
  }

  // The file names its content by an index into table.streams, and several files may point at the
  // same stream.
  const EmbeddedStream& stream = table.streams[file->stream];
  auto decoded = brotli_decode(stream.brotli, stream.decoded_size);
  if (!decoded) {
    std::fputs(fmt::format("fatal: the embedded file {} does not decode: {}\n", file->path, decoded.error()).c_str(),
               stderr);
    std::abort();
  }
  response.body = std::move(*decoded);
  response.headers.emplace_back("Content-Type", media_type_for(file->path));
  // The policy follows the resolved file's path, so a route answered by "/index.html" carries that
  // page's inline hashes.
  if (is_html_path(file->path)) {
    response.headers.emplace_back("Content-Security-Policy",
                                  content_security_policy(file->inline_script_hashes, table.module_hashes));
  }
  response.headers.emplace_back("X-Content-Type-Options", "nosniff");
  return response;
}

AssetResponse serve_asset(std::string_view path) { return serve_asset(embedded_assets(), path); }

}  // namespace vexa::shell::assets
