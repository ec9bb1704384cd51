/*
 * Picks a Content-Type by the extension of a path's last segment, searching a fixed table in order
 * with ASCII-only case folding. is_html_path uses the same extension rule.
 */
#include "shell/assets/media_type.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace vexa::shell::assets {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kMediaTypes{{
    {"html", "text/html; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"txt", "text/plain; charset=utf-8"},
    {"png", "image/png"},
    {"svg", "image/svg+xml"},
    {"ico", "image/vnd.microsoft.icon"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"wasm", "application/wasm"},
}};

constexpr std::string_view kDefaultType = "application/octet-stream";

// The extension of the last path segment, without its dot; empty when the segment has none or
// only a leading dot.
std::string_view extension_of(std::string_view path) {
  // When there is no '/', rfind gives npos and npos + 1 wraps to 0, so the whole path is the name.
  // "/a.b/file" yields "file", which has no extension.
  const std::string_view name = path.substr(path.rfind('/') + 1);
  const std::size_t dot = name.rfind('.');
  // In a name like ".hidden" the only dot comes first, so it counts as having no extension.
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

// Only A-Z are folded; all other bytes must match exactly, and strings of unequal length never
// match.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

std::string_view media_type_for(std::string_view path) {
  const std::string_view extension = extension_of(path);
  if (extension.empty()) return kDefaultType;
  for (const auto& [known, type] : kMediaTypes) {
    if (equal_ignoring_ascii_case(extension, known)) return type;
  }
  return kDefaultType;
}

// "/Index.HTML" counts as a page.
bool is_html_path(std::string_view path) { return equal_ignoring_ascii_case(extension_of(path), "html"); }

}  // namespace vexa::shell::assets
