/*
 * Checks how request paths map to embedded assets. A query or fragment is cut off and one trailing
 * slash is dropped. The lookup then tries the key itself, then the key with ".html", then with
 * "/index.html", and anything else falls back to "/index.html". find_file matches exact keys only,
 * and a table without "/index.html" gives null for unknown paths.
 */
#include <gtest/gtest.h>

#include <array>
#include <string_view>

#include "shell/assets/asset_lookup.hpp"

namespace vexa::shell::assets {
namespace {

// Keys only; lookups never decode.
constexpr std::array<EmbeddedFile, 9> kFiles{{
    {"/200.html", 0, {}},
    {"/_nuxt/entry.js", 0, {}},
    {"/about.html", 0, {}},
    {"/about/index.html", 0, {}},
    {"/connect/index.html", 0, {}},
    {"/history/index.html", 0, {}},
    {"/index.html", 0, {}},
    {"/logo.png", 0, {}},
    {"/plans/index.html", 0, {}},
}};
// Only the entries' keys matter to these lookups; they are listed in byte order, and the table's
// other members are left empty.
constexpr AssetTable kTable{kFiles, {}, {}};

TEST(AssetLookupTest, PathsResolveToKeysOrStartPages) {
  struct Case {
    std::string_view request;
    std::string_view served;
  };
  // Several rows pin down edge cases. "/about" finds "/about.html" before "/about/index.html".
  // "/history/42" matches no form and gets the start page. "/connect//" loses one slash, leaving
  // "/connect/", which matches nothing.
  const Case cases[] = {
      {"/index.html", "/index.html"},
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/logo.png", "/logo.png"},
      {"/_nuxt/entry.js", "/_nuxt/entry.js"},
      {"/connect/index.html", "/connect/index.html"},
      {"/connect", "/connect/index.html"},
      {"/connect/", "/connect/index.html"},
      {"/200", "/200.html"},
      {"/about", "/about.html"},  // ".html" is tried before "/index.html"
      {"/about/", "/about.html"},
      {"/about/index.html", "/about/index.html"},
      {"/history", "/history/index.html"},
      {"/history/42", "/index.html"},  // routes with parameters get the start page
      {"/attributes/department", "/index.html"},
      {"/attributes/department/", "/index.html"},
      {"/plans?tab=2", "/plans/index.html"},  // query and fragment are not part of the path
      {"/logo.png?v=1", "/logo.png"},
      {"/connect#top", "/connect/index.html"},
      {"/_nuxt/missing.js", "/index.html"},
      {"/LOGO.PNG", "/index.html"},  // keys compare byte for byte
      {"//", "/index.html"},
      {"/connect//", "/index.html"},  // only one trailing "/" is dropped
      {"/index.html/", "/index.html"},
      {"/nowhere", "/index.html"},
  };
  for (const Case& c : cases) {
    // Every case must resolve to some file, because this table holds the start page to fall back
    // on.
    const EmbeddedFile* file = find_asset(kTable, c.request);
    ASSERT_NE(file, nullptr) << c.request;
    EXPECT_EQ(file->path, c.served) << "request " << c.request;
  }
}

TEST(AssetLookupTest, ExactKeysOnlyForFindFile) {
  EXPECT_NE(find_file(kTable, "/200.html"), nullptr);
  EXPECT_NE(find_file(kTable, "/plans/index.html"), nullptr);
  EXPECT_EQ(find_file(kTable, "/plans"), nullptr);
  EXPECT_EQ(find_file(kTable, ""), nullptr);
  EXPECT_EQ(find_file(kTable, "/zzz"), nullptr);
}

// With no "/index.html" in the table there is nothing to fall back on, so even "/" yields null
// while an exact key still resolves.
TEST(AssetLookupTest, TableWithoutStartPageAnswersNothingForUnknownPaths) {
  static constexpr std::array<EmbeddedFile, 1> files{{{"/logo.png", 0, {}}}};
  constexpr AssetTable table{files, {}, {}};
  EXPECT_NE(find_asset(table, "/logo.png"), nullptr);
  EXPECT_EQ(find_asset(table, "/"), nullptr);
  EXPECT_EQ(find_asset(table, "/connect"), nullptr);
}

}  // namespace
}  // namespace vexa::shell::assets
