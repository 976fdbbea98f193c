/*
 * Reads typed values out of a command's JSON arguments. Each reader returns either the value or a
 * description, "invalid type: …, expected …" when the JSON kind is wrong and "invalid value: …"
 * when an integer is out of range. missing_key_error and invalid_args_error build the full
 * messages around those descriptions.
 */
#include "desk/src/commands/args.hpp"

#include <limits>

#include "quarnel-base/json.hpp"

namespace quarnel_desk::commands {

using quarnel_base::Err;
using quarnel_base::Json;

namespace {

// What a value is, for the error texts. Texts and containers are not echoed back: they may be
// long and the page already has them.
std::string describe(const Json& v) {
  // Numbers and booleans are echoed through dump, so 3.5 becomes "floating point `3.5`".
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + v.dump() + "`";
    case Json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case Json::value_t::string:
      return "a string";
    case Json::value_t::array:
      return "an array";
    case Json::value_t::object:
      return "an object";
    default:
      return "an unsupported value";
  }
}

std::string invalid_type(const Json& v, std::string_view expected) {
  return "invalid type: " + describe(v) + ", expected " + std::string(expected);
}

// An integer in [lo, hi]: a value of another type or a float is a type error, an integer
// outside the range a value error.
quarnel_base::Result<std::int64_t> read_int_in(const Json& v, std::int64_t lo, std::int64_t hi,
                                               std::string_view expected) {
  // A float such as 3.0 fails here as a type error, even though its value is whole.
  if (!v.is_number_integer()) return Err{invalid_type(v, expected)};
  auto n = quarnel_base::as_i64(v);
  // A failed as_i64 conversion is reported the same way as an integer outside [lo, hi].
  if (!n || *n < lo || *n > hi) {
    return Err{"invalid value: integer `" + v.dump() + "`, expected " + std::string(expected)};
  }
  return *n;
}

}  // namespace

quarnel_base::Result<std::string> read_text(const Json& v) {
  if (!v.is_string()) return Err{invalid_type(v, "a string")};
  return v.get<std::string>();
}

quarnel_base::Result<std::uint16_t> read_u16(const Json& v) {
  // For example, 70000 or -1 gives "invalid value: integer `70000`, expected an integer from 0 to
  // 65535".
  auto n = read_int_in(v, 0, std::numeric_limits<std::uint16_t>::max(), "an integer from 0 to 65535");
  if (!n) return Err{n.error()};
  return static_cast<std::uint16_t>(*n);
}

quarnel_base::Result<std::uint64_t> read_u64(const Json& v) {
  constexpr std::string_view expected = "an integer from 0 to 18446744073709551615";
  // The upper bound does not fit read_int_in's int64 range, so the check is done here instead.
  // Only an integer held as unsigned passes, and a signed one such as -3 is a value error.
  if (!v.is_number_integer()) return Err{invalid_type(v, expected)};
  if (!v.is_number_unsigned()) {
    return Err{"invalid value: integer `" + v.dump() + "`, expected " + std::string(expected)};
  }
  return v.get<std::uint64_t>();
}

quarnel_base::Result<std::vector<std::uint8_t>> read_bytes(const Json& v) {
  constexpr std::string_view expected = "an array of integers from 0 to 255";
  if (!v.is_array()) return Err{invalid_type(v, expected)};
  std::vector<std::uint8_t> out;
  out.reserve(v.size());
  // A bad element stops the read and names its position: [1, 300] gives "… integer `300`, expected
  // an integer from 0 to 255 at index 1".
  for (std::size_t i = 0; i < v.size(); ++i) {
    auto b = read_int_in(v[i], 0, 255, "an integer from 0 to 255");
    if (!b) return Err{b.error() + " at index " + std::to_string(i)};
    out.push_back(static_cast<std::uint8_t>(*b));
  }
  return out;
}

quarnel_base::Result<shell::Channel> read_channel(const shell::AppHandlePtr& app, const Json& v) {
  constexpr std::string_view expected = "an output channel {\"__channel\": <id>}";
  const Json* id = quarnel_base::find(v, "__channel");
  // A missing "__channel", or one not held as an unsigned integer, is a type error that describes
  // the whole argument.
  if (!id || !id->is_number_unsigned()) return Err{invalid_type(v, expected)};
  return shell::Channel{app, id->get<std::uint64_t>()};
}

std::string missing_key_error(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " missing required key " + std::string(key);
}

std::string invalid_args_error(std::string_view command, std::string_view key, std::string_view description) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(description);
}

}  // namespace quarnel_desk::commands
