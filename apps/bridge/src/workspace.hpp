#pragma once
// What the bridge reads of a project: its backend policy, and from its workspace state
// directory the task records and the bus events.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "quarnel-base/json.hpp"
#include "quarnel-base/result.hpp"

namespace quarnel_bridge::workspace {

using quarnel_base::Json;
using quarnel_base::Result;

// .quarnel/backend-policy.json of the project as a JSON object, or why it cannot be had.
Result<Json> read_policy(const std::filesystem::path& project_dir);

struct TaskRecords {
  std::vector<Json> records;  // each an object, in file-name order
  std::int64_t unreadable = 0;
};
// Every bus/tasks/<id>.json under the state root; a record that cannot be read or is not a
// JSON object counts as unreadable. A missing folder holds no records.
TaskRecords read_tasks(const std::filesystem::path& state_root);

// Calls visit with every line of bus/events.jsonl under the state root that `wanted` keeps
// (a cheap test on the raw text) and that parses as a JSON object; a line past the shared
// cap of one line is passed over, and a last line without a line end counts. A missing log
// has no lines.
void scan_events(const std::filesystem::path& state_root, const std::function<bool(std::string_view)>& wanted,
                 const std::function<void(const Json&)>& visit);

}  // namespace quarnel_bridge::workspace
