#pragma once
// What the watcher makes of a changed path and of the files it reads: the classes of paths,
// the pushed payloads and the malformed-line object. Pure apart from the file reads.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "quarnel-base/json.hpp"
#include "quarnel-core/sources/statusline.hpp"

namespace quarnel_desk::watcher {

using quarnel_base::Json;

struct PathClass {
  enum class Kind { BusEvents, TaskFile, LifecycleFile, OtherWatched };
  Kind kind;
  std::filesystem::path path;  // the changed task file; empty for the other kinds
};

// nullopt for a path that means nothing to the watcher.
std::optional<PathClass> classify_path(const std::filesystem::path& path, const std::filesystem::path& root);

// classify_path with the root-joined paths built once: the watcher classifies every path of
// every notification, up to thousands a second.
class PathClassifier {
 public:
  explicit PathClassifier(const std::filesystem::path& root);
  std::optional<PathClass> classify(const std::filesystem::path& path) const;

 private:
  std::filesystem::path events_, tasks_, status_, heartbeat_, pids_, logs_;
};

// The batch being collected. std::filesystem::path orders component by component.
struct PendingChanges {
  std::set<std::filesystem::path> tasks;
  bool events = false;
  bool lifecycle = false;
  bool any = false;

  // Returns false when the path yields no class.
  bool add(const std::filesystem::path& path, const std::filesystem::path& root);
  bool add(const std::filesystem::path& path, const PathClassifier& classifier);
};

// One line of the event log: the parsed value, the malformed-line object, or nullopt for a
// blank line. `number` is the line's position among the lines read in one flush.
std::optional<Json> parse_event_line(std::string_view line, std::size_t number);

Json malformed_line(std::size_t number, std::string_view preview_source, std::string parse_error);

// The whole file parsed as one JSON value; nullopt when unreadable, larger than max_bytes or
// not JSON.
std::optional<Json> read_json_file(const std::filesystem::path& path, std::size_t max_bytes);

// The lifecycle manager's status file and heartbeat hold a few fields each, as its status-line
// cache does, and are held to the same size.
inline constexpr std::size_t LIFECYCLE_FILE_MAX_BYTES = quarnel_core::sources::statusline::MAX_FILE_BYTES;

// "qn://task-changed" for a task file; `record` is nullopt when the file could not be read
// or parsed.
Json task_changed_payload(const std::filesystem::path& path, const std::optional<Json>& record);
Json task_changed_payload(const std::filesystem::path& path);

struct LifecycleTickPayload {
  std::optional<std::string> last_tick;
  std::optional<std::uint64_t> tick_count;
  bool manager_alive = false;
  std::optional<std::uint64_t> heartbeat_age_sec;
  std::uint64_t emitted_at_ms = 0;

  Json to_json() const;
};

LifecycleTickPayload build_lifecycle_tick(const std::optional<Json>& status,
                                          const std::optional<Json>& heartbeat,
                                          std::optional<std::uint64_t> heartbeat_age_sec,
                                          std::uint64_t emitted_at_ms);

// Reads lifecycle/status.json and lifecycle/rust-lm.heartbeat under the root.
LifecycleTickPayload read_lifecycle_tick(const std::filesystem::path& root);

}  // namespace quarnel_desk::watcher
