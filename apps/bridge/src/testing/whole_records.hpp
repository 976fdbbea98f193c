#pragma once
// The task records as the reports once read them, kept as the yardstick of the reading that
// replaced it: every record file read whole, without a size limit, and parsed into an ordered
// document, all of them held at once and told in file-name order. The tests hold the reports
// over the state root to the reports over this source, and the benchmark measures both.
#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "bridge/src/workspace.hpp"
#include "quarnel-base/text.hpp"
#include "quarnel-core/util/dir.hpp"

namespace quarnel_bridge::testing {

inline workspace::TaskSource whole_records(const std::filesystem::path& state_root) {
  return [state_root](const workspace::TaskVisitor& visit) {
    namespace util = quarnel_core::util;
    std::vector<std::pair<std::string, quarnel_base::Json>> found;
    std::int64_t unreadable = 0;
    util::ReadBuffer buf;
    util::for_each_child(state_root / "bus" / "tasks", [&](const util::DirEntry& e) {
      const std::string_view name = e.name;
      if (name.size() <= 5 || name.substr(name.size() - 5) != ".json") return;
      if (!util::read_child_bytes(e.dir_fd, name, buf)) {
        ++unreadable;
        return;
      }
      auto doc =
          quarnel_base::is_valid_utf8(buf.view()) ? quarnel_base::parse_json(buf.view()) : std::nullopt;
      if (!doc || !doc->is_object()) {
        ++unreadable;
        return;
      }
      found.emplace_back(std::string(name), std::move(*doc));
    });
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [name, doc] : found) visit(name, JsonView(doc));
    return unreadable;
  };
}

}  // namespace quarnel_bridge::testing
