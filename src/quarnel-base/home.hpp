#pragma once
// The user's home folder, the one reading of HOME.
#include <filesystem>
#include <optional>

namespace quarnel_base {

// HOME as a path; nullopt when it is unset, empty (an empty HOME counts as unset: joined with
// a relative path it would name a place in the working directory) or not valid UTF-8.
std::optional<std::filesystem::path> home_dir();

}  // namespace quarnel_base
