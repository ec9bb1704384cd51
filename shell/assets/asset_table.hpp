#pragma once
// The embedded front end: every file of its static build, keyed by URL path, each distinct
// content stored once as one complete Brotli stream, with the script hashes that the content
// security policy admits. The table is generated at build time (scripts/embed_assets.mjs) and is
// constant data: any thread may read it at any time.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace vexa::shell::assets {

struct EmbeddedStream {
  std::span<const std::uint8_t> brotli;
  // The exact length of the decoded content; decoding checks it.
  std::size_t decoded_size;
};

struct EmbeddedFile {
  // Absolute URL path, beginning with "/".
  std::string_view path;
  // Index into AssetTable::streams.
  std::size_t stream;
  // HTML pages only: the policy hashes ('sha256-…') of the page's inline script elements in
  // document order. Empty for every other file.
  std::span<const std::string_view> inline_script_hashes;
};

struct AssetTable {
  // Sorted by path in byte order; no path occurs twice.
  std::span<const EmbeddedFile> files;
  std::span<const EmbeddedStream> streams;
  // The policy hash of every script module of the build, in path order.
  std::span<const std::string_view> module_hashes;
};

// The table of this program's own front end.
const AssetTable& embedded_assets();

}  // namespace vexa::shell::assets
