/*
 * UTF-8 helpers over byte views. utf8_seq decodes one sequence; validation, lossy repair and the
 * character readers char_at and char_before rest on it, and the trims step through those readers.
 * A byte that cannot be decoded reads as U+FFFD of one byte, so every walk moves forward.
 */
#include "quarnel-base/text.hpp"

namespace quarnel_base {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when none starts there. Also reports how
// many bytes form the maximal invalid prefix (at least 1) through `bad`.
std::size_t utf8_seq(std::string_view s, std::size_t i, std::size_t& bad, char32_t* out = nullptr) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  bad = 1;
  if (c < 0x80) {
    if (out) *out = c;
    return 1;
  }
  std::size_t need;
  // lo and hi bound only the first continuation byte; narrowed after E0, ED, F0 and F4 they reject
  // overlong forms, surrogates and code points past U+10FFFF, e.g. E0 80 80 fails since 80 < A0.
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    // A sequence cut by the end of s is invalid; bad then counts the bytes that matched, so E2 82
    // at the end gives 2.
    if (i + k >= s.size()) return 0;
    const unsigned char d = b(i + k);
    if (d < (k == 1 ? lo : 0x80) || d > (k == 1 ? hi : 0xBF)) return 0;
    cp = (cp << 6) | (d & 0x3F);
    bad = k + 1;
  }
  if (out) *out = cp;
  return need + 1;
}

}  // namespace

bool has_control_char(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Besides C0 controls and DEL, C2 80 to C2 9F, the C1 controls U+0080 to U+009F, count.
    if (c < 0x20 || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < s.size()) {
      const auto next = static_cast<unsigned char>(s[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0, bad;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = utf8_seq(s, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0, bad;
  while (i < s.size()) {
    const std::size_t n = utf8_seq(s, i, bad);
    if (n == 0) {
      // The maximal invalid prefix becomes one U+FFFD: E2 82 41 yields U+FFFD then A.
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

Char char_at(std::string_view s, std::size_t i) {
  std::size_t bad;
  char32_t cp = 0;
  const std::size_t n = utf8_seq(s, i, bad, &cp);
  return n == 0 ? Char{0xFFFD, 1} : Char{cp, n};
}

Char char_before(std::string_view s, std::size_t i) {
  // Step back to where the last character would start (at most 4 bytes).
  std::size_t start = i - 1;
  while (start > 0 && i - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  // start backs over continuation bytes at most to i - 4; unless the character found there ends
  // exactly at i, the last byte reads as U+FFFD alone.
  const Char c = char_at(s, start);
  return start + c.bytes == i ? c : Char{0xFFFD, 1};
}

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const Char c = char_at(s, i);
    if (!is_unicode_space(c.code)) break;
    i += c.bytes;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    const Char c = char_before(s, end);
    if (!is_unicode_space(c.code)) break;
    end -= c.bytes;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

std::vector<std::string_view> split_lines(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t nl = s.find('\n', pos);
    std::string_view line = nl == std::string_view::npos ? s.substr(pos) : s.substr(pos, nl - pos);
    // Only a \r before a line feed is removed, and a trailing line feed adds no empty line.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  // Counts the bytes that are not 10xxxxxx, one per character in valid UTF-8.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::string_view take_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // Stops at the lead byte of character n + 1, so no sequence is split; n = 0 gives an empty
      // view.
      if (n == 0) break;
      --n;
    }
  }
  return s.substr(0, i);
}

std::string path_display(const std::filesystem::path& p) { return lossy_utf8(p.native()); }

}  // namespace quarnel_base
