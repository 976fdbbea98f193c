// embed-assets OUT INCLUDE NAMESPACE SYMBOL ROOT: writes OUT, a C++ source holding every file
// under ROOT brotli-compressed, as the table returned by NAMESPACE::SYMBOL().
#include <cstdio>

#include "lib/embed.hpp"
#include "quarnel-base/atomic_file.hpp"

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
  if (auto written = quarnel_base::write_file_atomically(argv[1], source); !written) {
    std::fprintf(stderr, "embed-assets: %s\n", written.error().message().c_str());
    return 1;
  }
  return 0;
}
