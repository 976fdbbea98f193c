#pragma once
// The agents' progress file, .quarnel/STATE.md: the current phase of the work and a one-line
// summary, taken from two labelled bullets or, failing those, from the first section that is
// not an archived note.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "quarnel-base/json.hpp"

namespace quarnel_core::sources::state_md {

using quarnel_base::Json;

// A project's state notes run to some hundred kilobytes; a larger file is unreadable.
inline constexpr std::size_t MAX_FILE_BYTES = std::size_t{16} << 20;

// {"phase": text or null (at most 80 characters), "summary": text or null (at most 200)}.
// Never fails: a missing, unreadable, larger than MAX_FILE_BYTES or non-UTF-8 file gives null
// for both.
Json load(const std::filesystem::path& project_dir);

// The same for the file's text.
Json parse(std::string_view text);

// The first bold span's text, trimmed and cut to 160 characters; a span without its closing
// marker runs to the end of the text, and an empty span is passed over.
std::optional<std::string> first_bold(std::string_view text);

// Whether a heading line marks an archived note: it holds "edt", "utc" (in any ASCII case) or
// "更新". A plain substring test, so a title holding such letters inside a word counts too.
bool looks_archived(std::string_view heading);

}  // namespace quarnel_core::sources::state_md
