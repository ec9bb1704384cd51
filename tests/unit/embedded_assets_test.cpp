// The asset table that the build generated from the front end, served as the window and the
// driver serve it. The expected hashes are recomputed here from the decoded files, independently
// of the build script that listed them.

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "shell/assets/asset_lookup.hpp"
#include "shell/assets/asset_response_json.hpp"
#include "shell/assets/base64.hpp"
#include "shell/assets/serve_asset.hpp"

namespace vexa::shell::assets {
namespace {

// Every test except the 404 one reads the table that is compiled into the program, through this
// accessor.
const AssetTable& table() { return embedded_assets(); }

// Copies the bytes one for one, so text comparisons and map keys see exactly the served body.
std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// Builds a CSP source expression: the SHA-256 of the exact bytes, base64 encoded, given the
// sha256- prefix and wrapped in single quotes. A failed digest call is reported as a test failure,
// but a string is still returned.
std::string policy_hash(std::string_view content) {
  std::uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // EVP_Digest returns 1 on success and writes the digest length into size (32 for SHA-256). Only
  // that many bytes of the buffer are encoded.
  EXPECT_EQ(EVP_Digest(content.data(), content.size(), digest, &size, EVP_sha256(), nullptr), 1);
  return "'sha256-" + base64_encode({digest, size}) + "'";
}

// The bodies of the inline script elements (those without a src attribute), in document order.
std::vector<std::string> inline_scripts(std::string_view html) {
  std::vector<std::string> bodies;
  // Each search resumes at the previous closing tag, so a later opening tag is found only after
  // the script before it has ended.
  for (std::size_t at = html.find("<script"); at != std::string_view::npos; at = html.find("<script", at)) {
    const std::size_t open_end = html.find('>', at);
    const std::size_t close = html.find("</script>", open_end);
    EXPECT_NE(close, std::string_view::npos);
    // The attribute text runs from "<script" up to the '>'. A src attribute marks an external
    // module, whose hash comes from module_hashes instead.
    const std::string_view attributes = html.substr(at, open_end - at);
    // The body leaves out the '>' and stops before "</script>". For "<script>a</script>", at is 0,
    // open_end is 7 and close is 9, so substr(8, 1) yields "a".
    if (attributes.find(" src=") == std::string_view::npos) bodies.emplace_back(html.substr(open_end + 1, close - open_end - 1));
    at = close;
  }
  return bodies;
}

// Keeps empty pieces and always returns at least one part: split("", "; ") gives {""}, and a
// trailing separator adds a final empty string. The exact directive count checked below relies on
// this.
std::vector<std::string> split(std::string_view text, std::string_view separator) {
  std::vector<std::string> parts;
  for (std::size_t at = 0;;) {
    const std::size_t next = text.find(separator, at);
    // When next is npos, next - at wraps to a huge count, which substr clamps to the rest of the
    // text.
    parts.emplace_back(text.substr(at, next - at));
    if (next == std::string_view::npos) return parts;
    at = next + separator.size();
  }
}

// Returns the first header with that exact, case-sensitive name. When the header is absent it
// returns an empty string, which differs from every non-empty expected value.
std::string header(const AssetResponse& response, std::string_view name) {
  for (const auto& [n, v] : response.headers) {
    if (n == name) return v;
  }
  return {};
}

std::vector<std::string> header_names(const AssetResponse& response) {
  std::vector<std::string> names;
  for (const auto& header : response.headers) names.push_back(header.first);
  return names;
}

// Hashes of every .js file as served, in table order. The page test expects them after each page's
// own inline hashes in script-src.
std::vector<std::string> module_hashes() {
  std::vector<std::string> hashes;
  for (const EmbeddedFile& file : table().files) {
    if (file.path.ends_with(".js")) hashes.push_back(policy_hash(text_of(serve_asset(file.path).body)));
  }
  return hashes;
}

TEST(EmbeddedAssetsTest, KeysAreSortedUniqueAndEveryFileDecodesToItsSize) {
  // An empty table would let every loop below pass without checking anything.
  ASSERT_FALSE(table().files.empty());
  for (std::size_t i = 0; i < table().files.size(); ++i) {
    const EmbeddedFile& file = table().files[i];
    EXPECT_TRUE(file.path.starts_with('/')) << file.path;
    if (i > 0) {
      // Requiring each path to be strictly greater than the one before proves both order and
      // uniqueness in one comparison.
      EXPECT_LT(table().files[i - 1].path, file.path);
    }
    // Asserted before the stream is used as an index below.
    ASSERT_LT(file.stream, table().streams.size());
    const AssetResponse response = serve_asset(file.path);
    EXPECT_EQ(response.status, 200) << file.path;
    EXPECT_EQ(response.body.size(), table().streams[file.stream].decoded_size) << file.path;
  }
}

TEST(EmbeddedAssetsTest, EqualContentsAreStoredOnce) {
  std::map<std::string, std::size_t> stream_of_content;
  std::size_t html_pages = 0;
  for (const EmbeddedFile& file : table().files) {
    if (file.path.ends_with(".html")) ++html_pages;
    // emplace keeps the first stream seen for a body text. A later file with the same text but
    // another stream fails the check against it.
    const auto [it, inserted] = stream_of_content.emplace(text_of(serve_asset(file.path).body), file.stream);
    EXPECT_EQ(it->second, file.stream) << file.path << " has the contents of another stream";
  }
  // Equal sizes mean that every stream is used by some key and that no two streams hold the same
  // content.
  EXPECT_EQ(stream_of_content.size(), table().streams.size()) << "a stream that no key uses, or two equal streams";
  EXPECT_GE(html_pages, 8u);  // a start page per route and the two fallback pages
}

TEST(EmbeddedAssetsTest, EveryPageCarriesThePolicyWithItsOwnInlineHashesAndEveryModuleHash) {
  const std::vector<std::string> modules = module_hashes();
  ASSERT_FALSE(modules.empty());
  for (const EmbeddedFile& file : table().files) {
    if (!file.path.ends_with(".html")) continue;
    const AssetResponse response = serve_asset(file.path);
    const std::string html = text_of(response.body);
    // The marker is matched literally, spacing included.
    EXPECT_NE(html.find("<html  lang=\"en\">"), std::string::npos) << file.path;
    EXPECT_NE(html.find("<title>Vexa Orrin</title>"), std::string::npos) << file.path;
    // Compares the order of the headers as well as their presence.
    EXPECT_EQ(header_names(response),
              (std::vector<std::string>{"Content-Type", "Content-Security-Policy", "X-Content-Type-Options"}));
    EXPECT_EQ(header(response, "Content-Type"), "text/html; charset=utf-8");

    std::vector<std::string> expected_script_src{"'self'"};
    const std::vector<std::string> bodies = inline_scripts(html);
    EXPECT_FALSE(bodies.empty()) << file.path;
    for (const std::string& body : bodies) expected_script_src.push_back(policy_hash(body));
    expected_script_src.insert(expected_script_src.end(), modules.begin(), modules.end());

    // Exactly ten directives. Index 1 is script-src, which is checked separately because its hash
    // list differs from page to page.
    const std::vector<std::string> directives = split(header(response, "Content-Security-Policy"), "; ");
    ASSERT_EQ(directives.size(), 10u) << file.path;
    const std::vector<std::string> expected_directives{
        "default-src 'self'", "", "style-src 'self' 'unsafe-inline'", "img-src 'self' data:", "font-src 'self'",
        "connect-src 'self'", "object-src 'none'", "base-uri 'none'", "form-action 'none'", "frame-ancestors 'none'"};
    for (std::size_t i = 0; i < directives.size(); ++i) {
      if (i == 1) continue;
      EXPECT_EQ(directives[i], expected_directives[i]) << file.path;
    }
    // The expected tokens are the keyword, 'self', this page's inline hashes in document order,
    // then every module hash.
    const std::vector<std::string> script_src = split(directives[1], " ");
    ASSERT_EQ(script_src.front(), "script-src");
    EXPECT_EQ(std::vector<std::string>(script_src.begin() + 1, script_src.end()), expected_script_src) << file.path;
  }
}

TEST(EmbeddedAssetsTest, OtherFilesCarryTheirMediaTypeAndNoPolicy) {
  struct Case {
    std::string_view path;
    std::string_view type;
  };
  // The logo path is fixed. Scripts and stylesheets are taken from the table, so any new one is
  // covered.
  std::vector<Case> cases{{"/logo.png", "image/png"}};
  for (const EmbeddedFile& file : table().files) {
    if (file.path.ends_with(".js")) cases.push_back({file.path, "text/javascript; charset=utf-8"});
    if (file.path.ends_with(".css")) cases.push_back({file.path, "text/css; charset=utf-8"});
  }
  for (const Case& c : cases) {
    const AssetResponse response = serve_asset(c.path);
    EXPECT_EQ(response.status, 200) << c.path;
    // These responses carry no Content-Security-Policy header.
    EXPECT_EQ(header_names(response), (std::vector<std::string>{"Content-Type", "X-Content-Type-Options"})) << c.path;
    EXPECT_EQ(header(response, "Content-Type"), c.type) << c.path;
  }
}

TEST(EmbeddedAssetsTest, TheFrameworksBuildCheckIsNotPartOfTheProgram) {
  // The hourly check of a newer build would need connect-src to admit it; it is switched off.
  EXPECT_EQ(find_file(table(), "/_nuxt/builds/latest.json"), nullptr);
  // Checks the whole prefix, so no file under that directory is shipped.
  for (const EmbeddedFile& file : table().files) EXPECT_FALSE(file.path.starts_with("/_nuxt/builds/")) << file.path;
}

TEST(EmbeddedAssetsTest, RoutesWithoutTheirOwnPageAreAnsweredWithAStartPage) {
  struct Case {
    std::string_view request;
    std::string_view page;
  };
  // Requests without a file of their own: "/history/42" and "/attributes/department" are expected
  // to get the root start page, and the trailing slash in "/settings/" still reaches the settings
  // page.
  const Case cases[] = {
      {"/", "/index.html"},
      {"/connect", "/connect/index.html"},
      {"/settings/", "/settings/index.html"},
      {"/history", "/history/index.html"},
      {"/history/42", "/index.html"},
      {"/attributes/department", "/index.html"},
  };
  for (const Case& c : cases) {
    const AssetResponse response = serve_asset(c.request);
    EXPECT_EQ(response.status, 200) << c.request;
    EXPECT_EQ(response.body, serve_asset(c.page).body) << c.request;
    // The policy must match too, because it carries that page's own inline hashes.
    EXPECT_EQ(header(response, "Content-Security-Policy"), header(serve_asset(c.page), "Content-Security-Policy"));
  }
}

TEST(EmbeddedAssetsTest, DriverFormOfAResponse) {
  const AssetResponse response = serve_asset("/connect");
  const nlohmann::ordered_json json = asset_response_json(response);
  EXPECT_EQ(json["status"], 200);
  std::vector<std::string> names;
  for (const auto& item : json["headers"].items()) names.push_back(item.key());
  EXPECT_EQ(names, header_names(response));
  EXPECT_EQ(json["headers"]["Content-Security-Policy"], header(response, "Content-Security-Policy"));
  EXPECT_EQ(json["body"], base64_encode(response.body));
  // ordered_json keeps insertion order, so status comes before headers. The 24 characters cover
  // exactly {"status":200,"headers":.
  EXPECT_EQ(json.dump().substr(0, 24), R"({"status":200,"headers":)");
}

TEST(EmbeddedAssetsTest, ATableWithoutAStartPageAnswers404) {
  // With all three members empty there is no start page to fall back to.
  const AssetTable empty{{}, {}, {}};
  const AssetResponse response = serve_asset(empty, "/connect");
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(text_of(response.body), "Not Found");
  EXPECT_EQ(header(response, "Content-Type"), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace vexa::shell::assets
