#pragma once
// What the bridge reads of a project: its backend policy, and from its workspace state
// directory the task records and the bus events.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "bridge/src/json_view.hpp"
#include "quarnel-base/json.hpp"
#include "quarnel-base/result.hpp"

namespace quarnel_bridge::workspace {

using quarnel_base::Json;
using quarnel_base::Result;

// .quarnel/backend-policy.json of the project as a JSON object, or why it cannot be had.
Result<Json> read_policy(const std::filesystem::path& project_dir);

// What a report is told of one task record: the name of its file and the record, an object,
// valid only during the call.
using TaskVisitor = std::function<void(std::string_view file_name, const JsonView& record)>;
// Tells a visitor of task records, in any order, and answers how many records it could not read.
using TaskSource = std::function<std::int64_t(const TaskVisitor&)>;

// Every bus/tasks/<id>.json under the state root, one at a time as the folder lists them, so
// the reading holds one record at a time. Each is held to the task scan's limit of one record:
// one that cannot be read, is larger, or is not a JSON object is counted, not visited. A
// missing folder holds no records.
std::int64_t for_each_task(const std::filesystem::path& state_root, const TaskVisitor& visit);

// Calls visit with every line of bus/events.jsonl under the state root that `wanted` keeps
// (a cheap test on the raw text) and that parses as a JSON object; a line past the shared
// cap of one line is passed over, and a last line without a line end counts. A missing log
// has no lines.
void scan_events(const std::filesystem::path& state_root, const std::function<bool(std::string_view)>& wanted,
                 const std::function<void(const Json&)>& visit);

}  // namespace quarnel_bridge::workspace
