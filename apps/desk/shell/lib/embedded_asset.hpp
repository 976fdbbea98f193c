#pragma once
// Files compiled into the program by embed-assets, stored brotli-compressed.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quarnel_desk::window_shell {

struct EmbeddedAsset {
  const char* path;  // request path, "/index.html"
  const unsigned char* data;
  std::size_t size;
  std::size_t original_size;
};

// Generated at build time: the web build's page, script and stylesheet; the window icon.
std::span<const EmbeddedAsset> web_assets();
std::span<const EmbeddedAsset> icon_assets();

// The decompressed bytes of path, nullopt when the table has no such entry or it is corrupt.
std::optional<std::string> load_asset(std::span<const EmbeddedAsset> table, std::string_view path);

std::string_view mime_type(std::string_view path);

}  // namespace quarnel_desk::window_shell
