#pragma once
// What the fuzz targets share: a folder of their own for the files a parser reads, the input
// put where a parser looks for it, and the checks every answer must pass on its way to the page.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "quarnel-base/json.hpp"

namespace quarnel_fuzz {

// One folder for the whole run, removed when the process ends normally.
const std::filesystem::path& scratch();

// Writes bytes as the file at `file` (parents made as needed) through a new file renamed over
// it, as an agent's atomic write does, so a reader that keeps state per file sees a new one.
void put(const std::filesystem::path& file, std::string_view bytes);

// Appends bytes to the file at `file`, as an agent adds to a log.
void append(const std::filesystem::path& file, std::string_view bytes);

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The answer as the page gets it: its JSON text. A string that is not valid UTF-8 ends the
// run here (the library throws) instead of in the window's push.
void dumps(const quarnel_base::Json& answer);

// Ends the run with `what` when `ok` is false: a property of the parser that does not hold.
void expect(bool ok, const char* what);

}  // namespace quarnel_fuzz
