#pragma once
// JSON reading under the system's rules: integers are signed 64-bit (nlohmann parses
// non-negative integers as unsigned), values of another type count as absent.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quarnel-base/result.hpp"

namespace quarnel_base {

using Json = nlohmann::ordered_json;

// The integer value, or nullopt for another type, a float, or an unsigned above INT64_MAX.
std::optional<std::int64_t> as_i64(const Json& v);
// obj[key] under as_i64; nullopt when obj is not an object or lacks key.
std::optional<std::int64_t> get_i64(const Json& obj, std::string_view key);
// A number of either kind as a double.
std::optional<double> as_f64(const Json& v);
// The string at obj[key], nullopt when absent or not a string.
const std::string* get_str(const Json& obj, std::string_view key);
// The first of keys whose value is a non-empty string.
std::optional<std::string> first_string(const Json& obj, std::initializer_list<std::string_view> keys);

// JSON from outside is held to this many nested arrays and objects before an ordered document
// is built: copying, printing and comparing documents recurse once per level, so a record
// nested tens of thousands deep would end the process. Real records nest a handful deep.
inline constexpr std::size_t JSON_DEPTH_LIMIT = 512;

// Holds text to the rule every reader of outside JSON shares before any parser looks at it;
// the error says which part it breaks: a byte-order mark at its start, a NUL byte anywhere (a
// reader would take it for the end of the text), or nesting deeper than JSON_DEPTH_LIMIT. Text
// that passes may still fail to parse.
Result<Done> check_json_text(std::string_view text);
// The same rule without the nesting (a byte-order mark, a NUL byte), for a parser that holds
// the nesting to JSON_DEPTH_LIMIT itself.
Result<Done> check_json_bytes(std::string_view text);
// The reason given for a value nested too deeply.
std::string too_deep_text();

// Parse without throwing, under check_json_text; nullopt when the text is not JSON.
std::optional<Json> parse_json(std::string_view text);
// The same under a tighter nesting limit, for documents of a known shape (1 or more).
std::optional<Json> parse_json(std::string_view text, std::size_t max_depth);
// The same with the reason: the fault, or the JSON reader's own error message.
Result<Json, std::string> parse_json_or_error(std::string_view text);
// Like parse_json, except that each value at nesting level `level` (the root is at 0; the
// arguments of a request {"cmd":..,"args":{"key":VALUE}} are at 2) is held to the depth limit
// on its own: one that nests deeper becomes a discarded value in its place, rather than the
// whole text failing, so the caller can name what was refused. The document as a whole may
// then nest up to `level` levels beyond the limit.
std::optional<Json> parse_json_cut(std::string_view text, std::size_t level);
// The value at obj[key], or nullptr when obj is not an object or lacks key.
const Json* find(const Json& obj, std::string_view key);

// Appends bytes as the JSON text of an array of their values ("[104,105]"), the same text the
// array of numbers dumps to, written straight from the bytes: a terminal's output is a stream
// of such arrays, and building a document per chunk costs far more than the text itself.
void append_byte_array(std::string& out, std::span<const std::uint8_t> bytes);

}  // namespace quarnel_base
