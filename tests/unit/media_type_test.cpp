/*
 * Checks media_type_for and is_html_path over a table of paths. The type comes only from the
 * extension after the last dot of the final segment, matched regardless of case. A path with no
 * such extension, or one the table does not know, gets application/octet-stream. is_html_path is
 * true for exactly the paths typed as HTML.
 */
#include <gtest/gtest.h>

#include <string_view>

#include "shell/assets/media_type.hpp"

namespace vexa::shell::assets {
namespace {

TEST(MediaTypeTest, ChosenByTheExtensionOfTheLastSegment) {
  struct Case {
    std::string_view path;
    std::string_view type;
    bool html;
  };
  // archive.tar.gz shows that only the last extension counts, and gz maps to nothing, so it gets
  // the fallback like the empty path.
  const Case cases[] = {
      {"/index.html", "text/html; charset=utf-8", true},
      {"/connect/index.html", "text/html; charset=utf-8", true},
      {"/INDEX.HTML", "text/html; charset=utf-8", true},
      {"/_nuxt/BRSCP45H.js", "text/javascript; charset=utf-8", false},
      {"/_nuxt/x.mjs", "text/javascript; charset=utf-8", false},
      {"/_nuxt/entry.DMNZnhlL.css", "text/css; charset=utf-8", false},
      {"/_nuxt/builds/latest.json", "application/json", false},
      {"/logo.png", "image/png", false},
      {"/icon.svg", "image/svg+xml", false},
      {"/font.woff2", "font/woff2", false},
      {"/favicon.ico", "image/vnd.microsoft.icon", false},
      {"/robots.txt", "text/plain; charset=utf-8", false},
      {"/archive.tar.gz", "application/octet-stream", false},
      {"/no-extension", "application/octet-stream", false},
      {"/folder.html/file", "application/octet-stream", false},  // the folder's dot does not count
      {"/.html", "application/octet-stream", false},             // a leading dot is no extension
      {"", "application/octet-stream", false},
  };
  for (const Case& c : cases) {
    // Streaming the path into the message names the failing row, since every row runs in one test.
    EXPECT_EQ(media_type_for(c.path), c.type) << c.path;
    EXPECT_EQ(is_html_path(c.path), c.html) << c.path;
  }
}

}  // namespace
}  // namespace vexa::shell::assets
