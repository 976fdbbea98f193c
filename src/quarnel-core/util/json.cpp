/*
 * Typed accessors over ordered JSON that treat a wrong type as absent, and parsers that return
 * nullopt instead of throwing. The depth-limited parse first scans the text once, counting
 * brackets outside strings, and only then runs the full parse.
 */
#include "quarnel-core/util/json.hpp"

#include <limits>

namespace quarnel_core::util {

std::optional<std::int64_t> as_i64(const Json& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    // For example 18446744073709551615 is above INT64_MAX and gives nullopt rather than wrapping
    // to -1.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  // Tested after the unsigned case, since is_number_integer is true for unsigned values too.
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

const Json* find(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::optional<std::int64_t> get_i64(const Json& obj, std::string_view key) {
  const Json* v = find(obj, key);
  return v ? as_i64(*v) : std::nullopt;
}

std::optional<double> as_f64(const Json& v) {
  if (v.is_number()) return v.get<double>();
  return std::nullopt;
}

const std::string* get_str(const Json& obj, std::string_view key) {
  const Json* v = find(obj, key);
  return v && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

std::optional<std::string> first_string(const Json& obj, std::initializer_list<std::string_view> keys) {
  for (auto k : keys) {
    // An empty string is passed over like a missing key: {"a": "", "b": "x"} with keys a, b gives
    // "x".
    if (const std::string* s = get_str(obj, k); s && !s->empty()) return *s;
  }
  return std::nullopt;
}

std::optional<Json> parse_json(std::string_view text) {
  Json v = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

std::optional<Json> parse_json(std::string_view text, std::size_t max_depth) {
  // Brackets inside strings do not nest; the parser refuses whatever else is malformed.
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      // A backslash makes the next character literal, so an escaped quote does not end the string.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return std::nullopt;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return parse_json(text);
}

}  // namespace quarnel_core::util
