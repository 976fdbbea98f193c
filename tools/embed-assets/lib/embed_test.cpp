/*
 * Tests the embedding library end to end: compress output is inflated again with the brotli
 * decoder, collect runs on a temporary tree and on a missing root, and the text from render_source
 * is searched for the include, the namespace, an escaped table row and the accessor body.
 */
#include "embed.hpp"

#include <brotli/decode.h>
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include <unistd.h>

#include "quarnel-base/testing/temp_dir.hpp"

namespace quarnel_tools::embed {
namespace {

namespace fs = std::filesystem;

// Inflates into a buffer of exactly the expected size. got goes in as the capacity and comes back
// as the number of bytes produced, so a shorter result shrinks the string, and a failed decode is
// reported through EXPECT_EQ instead of stopping the test.
std::string decompress(const std::string& packed, std::size_t size) {
  std::string out(size, '\0');
  std::size_t got = size;
  auto rc = BrotliDecoderDecompress(packed.size(), reinterpret_cast<const std::uint8_t*>(packed.data()), &got,
                                    reinterpret_cast<std::uint8_t*>(out.data()));
  EXPECT_EQ(rc, BROTLI_DECODER_RESULT_SUCCESS);
  out.resize(got);
  return out;
}

TEST(Embed, CompressRoundTripsEveryKindOfContent) {
  std::string binary(70000, '\0');
  std::mt19937 rng(7);
  for (auto& c : binary) c = static_cast<char>(rng());
  // Covers empty input, a short text, a 100000-byte run of one letter and 70000 pseudo-random
  // bytes from a fixed seed, which hardly compress at all.
  const std::vector<std::string> cases = {"", "<!doctype html>", std::string(100000, 'a'), binary};
  for (const auto& data : cases) {
    EXPECT_EQ(decompress(compress(data), data.size()), data) << "size " << data.size();
  }
}

TEST(Embed, CollectsNestedFilesAsSortedRequestPaths) {
  const quarnel_base::testing::TempDir dir("embed-test");
  const fs::path root = dir.path();
  fs::create_directories(root / "assets");
  std::ofstream(root / "index.html") << "page";
  std::ofstream(root / "assets" / "index-B.css") << "css";
  std::ofstream(root / "assets" / "index-A.js") << "js";
  auto files = collect(root);
  ASSERT_TRUE(files.ok()) << files.error();
  ASSERT_EQ(files->size(), 3u);
  EXPECT_EQ((*files)[0].request_path, "/assets/index-A.js");
  EXPECT_EQ((*files)[1].request_path, "/assets/index-B.css");
  EXPECT_EQ((*files)[2].request_path, "/index.html");
  EXPECT_EQ((*files)[2].content, "page");
}

TEST(Embed, MissingRootIsAnError) { EXPECT_FALSE(collect("/nonexistent-embed-root").ok()); }

TEST(Embed, RenderedTableKeepsSizesAndEscapesPaths) {
  // A path holding a quote and a backslash must come out with each one backslash-escaped inside
  // the generated string literal.
  std::string src = render_source({"x.hpp", "a::b", "table_fn"}, {{"/we\"ird\\.js", "abc"}});
  EXPECT_NE(src.find("#include \"x.hpp\""), std::string::npos);
  EXPECT_NE(src.find("namespace a::b {"), std::string::npos);
  EXPECT_NE(src.find("{\"/we\\\"ird\\\\.js\", asset_0, sizeof asset_0, 3u}"), std::string::npos) << src;
  EXPECT_NE(src.find("table_fn() {\n  return {table, 1};"), std::string::npos);
}

}  // namespace
}  // namespace quarnel_tools::embed
