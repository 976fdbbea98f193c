#pragma once
// Text helpers shared by every reader: the agents' files are UTF-8, limits count characters.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarnel-core/result.hpp"

namespace quarnel_core::util {

bool is_valid_utf8(std::string_view s);

// Each maximal invalid subsequence becomes U+FFFD, as a lossy UTF-8 decoder does.
std::string lossy_utf8(std::string_view s);

// Unicode White_Space at either end.
bool is_unicode_space(char32_t c);
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// Lines split at "\n", a "\r" before it dropped; an unterminated last line counts, and a
// final "\n" does not start an empty line.
std::vector<std::string_view> split_lines(std::string_view s);

// Characters (code points) of valid UTF-8 text.
std::size_t char_count(std::string_view s);
// The first n characters of valid UTF-8 text.
std::string_view take_chars(std::string_view s, std::size_t n);

// Whole file as bytes, or the errno of the failure (callers that report why use this). Only
// a regular file is read (see open_agent_file).
Result<std::string, int> read_file(const std::filesystem::path& p);
// Whole file as UTF-8; nullopt when it cannot be read or is not valid UTF-8.
std::optional<std::string> read_text_file(const std::filesystem::path& p);
// The same, or why it cannot be had: the operating system's error text, or "invalid UTF-8".
Result<std::string, std::string> read_text_file_or_reason(const std::filesystem::path& p);
// Whole file as bytes; nullopt when it cannot be read.
std::optional<std::string> read_file_bytes(const std::filesystem::path& p);

// A path as display text, invalid UTF-8 replaced.
std::string path_display(const std::filesystem::path& p);

}  // namespace quarnel_core::util
