/*
 * Reads what the bridge needs of a project: its backend policy file, the task records under
 * bus/tasks, and the lines of bus/events.jsonl. read_policy turns each failure into an Err text
 * naming the file. for_each_task hands each record object to the visitor and counts the ones it
 * cannot use. scan_events streams the log and filters each line before parsing it, and a log that
 * cannot be opened yields no visits.
 */
#include "bridge/src/workspace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <string_view>

#include "quarnel-base/agent_file.hpp"
#include "quarnel-base/line_reader.hpp"
#include "quarnel-base/text.hpp"
#include "quarnel-core/sources/backend_policy.hpp"
#include "quarnel-core/sources/tasks.hpp"
#include "quarnel-core/util/dir.hpp"
#include "quarnel-core/util/json_file.hpp"

namespace quarnel_bridge::workspace {

namespace fs = std::filesystem;
namespace util = quarnel_core::util;
using quarnel_base::Err;

// Each failing stage gives its own message with the file's display path: reading, bounded by the
// backend policy's byte limit, then parsing, then the object check.
Result<Json> read_policy(const fs::path& project_dir) {
  const fs::path file = project_dir / ".quarnel" / "backend-policy.json";
  auto text =
      quarnel_base::read_text_file_or_reason(file, quarnel_core::sources::backend_policy::MAX_FILE_BYTES);
  if (!text) return Err{"cannot read " + quarnel_base::path_display(file) + ": " + text.error()};
  auto doc = quarnel_base::parse_json_or_error(*text);
  if (!doc) return Err{"cannot parse " + quarnel_base::path_display(file) + ": " + doc.error()};
  if (!doc->is_object()) return Err{quarnel_base::path_display(file) + " is not a JSON object"};
  return std::move(*doc);
}

std::int64_t for_each_task(const fs::path& state_root, const TaskVisitor& visit) {
  std::int64_t unreadable = 0;
  // One reader serves every record and holds each to the task scan's per-record byte limit.
  util::JsonFileReader reader(quarnel_core::sources::tasks::MAX_RECORD_BYTES);
  util::for_each_child(state_root / "bus" / "tasks", [&](const util::DirEntry& e) {
    const std::string_view name = e.name;
    // Only names longer than ".json" that end in it are records; any other entry, including one
    // named just ".json", is neither visited nor counted.
    if (name.size() <= 5 || name.substr(name.size() - 5) != ".json") return;
    const auto doc = reader.read(e.dir_fd, name);
    JsonView record;
    // The fast form is preferred when the reader has both; with neither set, record stays
    // default-constructed.
    if (doc && doc->fast) {
      record = JsonView(*doc->fast);
    } else if (doc && doc->ordered) {
      record = JsonView(*doc->ordered);
    }
    // A failed read and a record that is not an object both end up here and are counted, never
    // visited.
    if (!record.is_object()) {
      ++unreadable;
      return;
    }
    visit(name, record);
  });
  return unreadable;
}

void scan_events(const fs::path& state_root, const std::function<bool(std::string_view)>& wanted,
                 const std::function<void(const Json&)>& visit) {
  struct stat st {};
  auto fd =
      quarnel_base::open_agent_file_at(AT_FDCWD, (state_root / "bus" / "events.jsonl").c_str(), true, &st);
  // A log that cannot be opened, missing or not, ends the scan without a visit.
  if (!fd) return;
  // The log's own reader: a line past its cap is passed over, so a line that never ends (or a
  // vast hole) costs no more memory than the cap of one line.
  quarnel_base::LineReader lines;
  quarnel_base::LineReader::Sinks sinks;
  sinks.line = [&](std::string_view line) {
    // Empty lines are dropped first, and the cheap `wanted` test runs before the UTF-8 check and
    // the parse, so unwanted lines are never parsed.
    if (line.empty() || !wanted(line) || !quarnel_base::is_valid_utf8(line)) return;
    if (auto doc = quarnel_base::parse_json(line); doc && doc->is_object()) visit(*doc);
  };
  // finish, which hands over a last line without a line end, runs only when read reports Done; on
  // any other step it is skipped.
  if (lines.read(fd->get(), static_cast<std::uint64_t>(st.st_size), sinks) ==
      quarnel_base::LineReader::Step::Done)
    lines.finish(sinks);
}

}  // namespace quarnel_bridge::workspace
