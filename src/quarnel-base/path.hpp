#pragma once
// Path containment, compared component by component as written (nothing is made canonical).
#include <filesystem>

namespace quarnel_base {

// True when `path` is `dir` or lies below it. A trailing separator on `dir` does not count:
// "/a/b/" holds "/a/b/c". "/a/bc" is not inside "/a/b".
bool is_inside(const std::filesystem::path& path, const std::filesystem::path& dir);

}  // namespace quarnel_base
