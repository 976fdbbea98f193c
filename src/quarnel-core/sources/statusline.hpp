#pragma once
// The base of every snapshot: the lifecycle manager's status-line cache.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "quarnel-base/json.hpp"

namespace quarnel_core::sources::statusline {

using quarnel_base::Json;

// The cache holds a few dozen short lines; a larger file is unreadable ("File too large").
inline constexpr std::size_t MAX_FILE_BYTES = std::size_t{1} << 20;

// The snapshot's first nine keys, or an object whose only key is "error". Reads
// lifecycle/.statusline-cache under the workspace state root; project_dir is unused.
Json load(const std::filesystem::path& project_dir);

// The key = value table of the cache text; the last occurrence of a key wins.
std::unordered_map<std::string, std::string> parse_entries(std::string_view text);

// An optional sign and ASCII digits fitting a signed 64-bit integer; anything else is 0.
std::int64_t parse_int(std::string_view value);

// The document built from the cache text at the given time.
Json build(std::string_view text, std::int64_t now);

}  // namespace quarnel_core::sources::statusline
