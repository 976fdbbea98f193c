#pragma once
// What the fast parser's errors say about the text it was given.
#include <simdjson.h>

namespace quarnel_core::util {

// Errors simdjson reports for text that may still be valid JSON (numbers it will not hold,
// sizes it will not take); such text gets a second, slower opinion from the ordered parser.
// A depth error is not among them: callers hold simdjson to the shared depth limit or check
// that limit first.
inline bool simdjson_may_be_json(simdjson::error_code e) {
  switch (e) {
    case simdjson::NUMBER_ERROR:
    case simdjson::NUMBER_OUT_OF_RANGE:
    case simdjson::CAPACITY:
    case simdjson::MEMALLOC:
      return true;
    default:
      return false;
  }
}

}  // namespace quarnel_core::util
