// embed-assets OUT INCLUDE NAMESPACE SYMBOL ROOT: writes OUT, a C++ source holding every file
// under ROOT brotli-compressed, as the table returned by NAMESPACE::SYMBOL().
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "lib/embed.hpp"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: embed-assets OUT INCLUDE NAMESPACE SYMBOL ROOT\n");
    return 2;
  }
  auto files = quarnel_tools::embed::collect(argv[5]);
  if (!files) {
    std::fprintf(stderr, "embed-assets: %s\n", files.error().c_str());
    return 1;
  }
  std::string source = quarnel_tools::embed::render_source({argv[2], argv[3], argv[4]}, *files);
  // Written beside the target and renamed, so an interrupted build never leaves half a source.
  std::filesystem::path out = argv[1];
  std::filesystem::path tmp = out;
  tmp += ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << source;
    if (!f.flush()) {
      std::fprintf(stderr, "embed-assets: cannot write %s\n", tmp.c_str());
      return 1;
    }
  }
  std::error_code ec;
  std::filesystem::rename(tmp, out, ec);
  if (ec) {
    std::fprintf(stderr, "embed-assets: cannot write %s: %s\n", out.c_str(), ec.message().c_str());
    return 1;
  }
  return 0;
}
