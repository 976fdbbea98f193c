/*
 * Checks the generated web table against the page it serves: exactly the page plus the script and
 * stylesheet it references, and no inline script. It also checks that unknown and corrupt entries
 * are refused and that suffixes map to the right types. Finally it checks that the icon is a 32 by
 * 32 RGBA PNG, read straight from its header bytes.
 */
#include "desk/shell/lib/embedded_asset.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace quarnel_desk::window_shell {
namespace {

TEST(EmbeddedAssets, PageScriptAndStylesheetAreTheWholeTable) {
  std::set<std::string> paths;
  for (const auto& a : web_assets()) paths.insert(a.path);
  ASSERT_EQ(paths.size(), 3u);
  ASSERT_TRUE(paths.count("/index.html"));
  auto page = load_asset(web_assets(), "/index.html");
  ASSERT_TRUE(page.has_value());
  EXPECT_NE(page->find("<title>Tessaline</title>"), std::string::npos);
  EXPECT_NE(page->find("<html lang=\"en\">"), std::string::npos);
  EXPECT_NE(page->find("<div id=\"root\"></div>"), std::string::npos);

  // The page refers to exactly the two other entries, the script as a module.
  std::set<std::string> referenced;
  // Captures every /assets/ path named by a src or href attribute; the set must equal the table
  // minus the page, in both directions.
  std::regex ref(R"re((?:src|href)="(/assets/[^"]+)")re");
  for (std::sregex_iterator it(page->begin(), page->end(), ref), end; it != end; ++it)
    referenced.insert((*it)[1]);
  std::set<std::string> others = paths;
  others.erase("/index.html");
  EXPECT_EQ(referenced, others);
  for (const auto& p : others) {
    // Each asset name carries a build-generated suffix of letters, digits, dashes or underscores.
    EXPECT_TRUE(std::regex_match(p, std::regex(R"(/assets/index-[A-Za-z0-9_-]+\.(js|css))"))) << p;
    auto body = load_asset(web_assets(), p);
    ASSERT_TRUE(body.has_value()) << p;
    EXPECT_FALSE(body->empty()) << p;
  }
  EXPECT_TRUE(std::regex_search(
      *page, std::regex(R"re(<script type="module" crossorigin src="/assets/index-[^"]+\.js")re")));
  EXPECT_FALSE(std::regex_search(*page, std::regex(R"(<script>)")))
      << "no inline script under the page's policy";
}

TEST(EmbeddedAssets, UnknownPathsAndCorruptEntriesAreNotServed) {
  // load_asset does no root mapping or normalisation; that is serve_asset's job, so these paths
  // find no entry.
  EXPECT_FALSE(load_asset(web_assets(), "/").has_value());
  EXPECT_FALSE(load_asset(web_assets(), "/index.htm").has_value());
  EXPECT_FALSE(load_asset(web_assets(), "/../index.html").has_value());
  static const unsigned char garbage[] = {1, 2, 3, 4};
  // Four bytes claiming ten decompressed bytes must fail to decode.
  const EmbeddedAsset bad[] = {{"/x.js", garbage, sizeof garbage, 10}};
  EXPECT_FALSE(load_asset(bad, "/x.js").has_value());
}

TEST(EmbeddedAssets, MimeTypes) {
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/assets/index-a.js", "text/javascript; charset=utf-8"},
      {"/assets/index-a.css", "text/css; charset=utf-8"},
      {"/32x32.png", "image/png"},
      {"/font.woff2", "font/woff2"},
      {"/noext", "application/octet-stream"},
  };
  for (auto [path, type] : cases) EXPECT_EQ(mime_type(path), type) << path;
}

TEST(EmbeddedAssets, WindowIconIsA32PixelPng) {
  auto png = load_asset(icon_assets(), "/32x32.png");
  ASSERT_TRUE(png.has_value());
  ASSERT_GT(png->size(), 24u);
  // PNG layout: the signature's bytes 1 to 3 spell PNG, and the IHDR width and height are
  // big-endian at offsets 16 and 20. The colour type at offset 25 is 6 for RGBA.
  EXPECT_EQ(png->substr(1, 3), "PNG");
  auto be32 = [&](std::size_t at) {
    return (static_cast<unsigned char>((*png)[at]) << 24) |
           (static_cast<unsigned char>((*png)[at + 1]) << 16) |
           (static_cast<unsigned char>((*png)[at + 2]) << 8) | static_cast<unsigned char>((*png)[at + 3]);
  };
  EXPECT_EQ(be32(16), 32u);
  EXPECT_EQ(be32(20), 32u);
  EXPECT_EQ((*png)[25], 6) << "RGBA";
}

}  // namespace
}  // namespace quarnel_desk::window_shell
