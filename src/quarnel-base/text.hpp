#pragma once
// Text helpers shared by every reader: the agents' files are UTF-8, limits count characters.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quarnel_base {

bool is_valid_utf8(std::string_view s);

// A C0 control, DEL or a C1 control (U+0080 to U+009F, two bytes in UTF-8): a secret holding
// one would break the request header it travels in.
bool has_control_char(std::string_view s);

// Each maximal invalid subsequence becomes U+FFFD, as a lossy UTF-8 decoder does.
std::string lossy_utf8(std::string_view s);

// One character of UTF-8 text: its code point and its length in bytes. A byte that begins no
// valid sequence is a character of its own, read as U+FFFD.
struct Char {
  char32_t code;
  std::size_t bytes;
};
// The character that starts at s[i], for i < s.size().
Char char_at(std::string_view s, std::size_t i);
// The character that ends just before s[i], for 0 < i <= s.size().
Char char_before(std::string_view s, std::size_t i);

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

// A path as display text, invalid UTF-8 replaced.
std::string path_display(const std::filesystem::path& p);

}  // namespace quarnel_base
