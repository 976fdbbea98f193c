#pragma once
// JSON reading under the system's rules: integers are signed 64-bit (nlohmann parses
// non-negative integers as unsigned), values of another type count as absent.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quarnel_core {
using Json = nlohmann::ordered_json;
}

namespace quarnel_core::util {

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
// Parse without throwing; nullopt on any syntax error.
std::optional<Json> parse_json(std::string_view text);
// The same, and nullopt for a document nested deeper than max_depth arrays and objects (a
// scalar is depth 0): whatever walks a document from outside recursively (dumping it,
// comparing it) must not run out of stack.
std::optional<Json> parse_json(std::string_view text, std::size_t max_depth);
// The value at obj[key], or nullptr when obj is not an object or lacks key.
const Json* find(const Json& obj, std::string_view key);

}  // namespace quarnel_core::util
