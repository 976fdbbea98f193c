#pragma once
// Build-time embedding of files as brotli-compressed byte arrays in a generated C++ source.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "quarnel-base/result.hpp"

namespace quarnel_tools::embed {

struct InputFile {
  std::string request_path;  // "/index.html", "/assets/index-<hash>.js"
  std::string content;
};

// Every regular file under root, request paths "/" + the relative path, sorted by path.
quarnel_base::Result<std::vector<InputFile>, std::string> collect(const std::filesystem::path& root);

// RFC 7932 stream at the highest quality.
std::string compress(std::string_view data);

struct SourceSpec {
  std::string include;  // header that declares quarnel_desk::window_shell::EmbeddedAsset
  std::string ns;       // namespace of the generated table
  std::string symbol;   // function returning the table as a span
};

// The generated source: one array per file and a table of {path, bytes, size, original size}.
std::string render_source(const SourceSpec& spec, const std::vector<InputFile>& files);

}  // namespace quarnel_tools::embed
