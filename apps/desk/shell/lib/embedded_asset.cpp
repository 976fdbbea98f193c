/*
 * Finds a request path in a table of brotli-compressed entries and decompresses it in one call. It
 * also maps a path's suffix to a Content-Type for serving.
 */
#include "desk/shell/lib/embedded_asset.hpp"

#include <brotli/decode.h>

namespace quarnel_desk::window_shell {

std::optional<std::string> load_asset(std::span<const EmbeddedAsset> table, std::string_view path) {
  for (const auto& asset : table) {
    // Entries without data are skipped; the first exact match wins, with no path normalisation.
    if (asset.data == nullptr || path != asset.path) continue;
    std::string out(asset.original_size, '\0');
    std::size_t size = out.size();
    auto rc =
        BrotliDecoderDecompress(asset.size, asset.data, &size, reinterpret_cast<std::uint8_t*>(out.data()));
    // The buffer holds exactly original_size bytes, so longer output fails to decode and shorter
    // output fails the size check.
    if (rc != BROTLI_DECODER_RESULT_SUCCESS || size != asset.original_size) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

std::string_view mime_type(std::string_view path) {
  struct Entry {
    std::string_view ext, type;
  };
  static constexpr Entry types[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".wasm", "application/wasm"},
  };
  for (const auto& e : types) {
    if (path.ends_with(e.ext)) return e.type;
  }
  return "application/octet-stream";
}

}  // namespace quarnel_desk::window_shell
