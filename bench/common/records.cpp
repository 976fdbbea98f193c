/*
 * Helpers for benchmarks that act on task record files. They pick the first n records, by path
 * order, whose status is not a blocked one. They mark a record blocked, or rewrite it unchanged,
 * through an atomic write of the whole file. They also read queue.blocked_total out of a snapshot.
 */
#include "common/records.hpp"

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "quarnel-base/atomic_file.hpp"
#include "quarnel-base/time.hpp"
#include "workspace-sim/sim.hpp"

namespace bench {

namespace fs = std::filesystem;
using quarnel_base::Json;

namespace {

// A file that is unreadable, not JSON, or not an object gives nullopt.
std::optional<Json> read_record(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream text;
  text << in.rdbuf();
  auto doc = quarnel_base::parse_json(text.str());
  if (!doc || !doc->is_object()) return std::nullopt;
  return std::move(*doc);
}

bool is_blocked_status(std::string s) {
  // The compare ignores case, so "Blocked" and "NEEDS_REVISION" both count as blocked.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s == "blocked" || s == "plan_blocked" || s == "needs_revision";
}

}  // namespace

std::vector<fs::path> unblocked_records(const fs::path& tasks_dir, std::size_t n) {
  std::vector<fs::path> all;
  std::error_code ec;
  for (fs::directory_iterator it(tasks_dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".json") all.push_back(it->path());
  // Sorting makes the choice the same from run to run. The loop stops once n are found, so later
  // files are never parsed; with n of 0 nothing is read.
  std::sort(all.begin(), all.end());
  std::vector<fs::path> out;
  for (const auto& p : all) {
    if (out.size() == n) break;
    const auto doc = read_record(p);
    const Json* status = doc ? quarnel_base::find(*doc, "status") : nullptr;
    // Records with no status, or with a status that is not a string, are skipped as well.
    if (status && status->is_string() && !is_blocked_status(status->get<std::string>())) out.push_back(p);
  }
  return out;
}

namespace {

bool write_over(const fs::path& record, const Json& doc) {
  // The whole file is replaced with two-space-indented JSON and a final line feed.
  return bool(quarnel_base::write_file_atomically(record, doc.dump(2) + "\n"));
}

}  // namespace

bool block_record(const fs::path& record) {
  auto doc = read_record(record);
  if (!doc) return false;
  // One timestamp is shared by blockedAt and updatedAt.
  const std::string now = workspace_sim::rfc3339(quarnel_base::now_unix_secs());
  (*doc)["status"] = "blocked";
  (*doc)["blockedAt"] = now;
  (*doc)["blockedReason"] = "waiting on the benchmark";
  (*doc)["updatedAt"] = now;
  return write_over(record, *doc);
}

bool rewrite_record(const fs::path& record) {
  auto doc = read_record(record);
  // Writes back the same content, reformatted. The result is false when the record does not read
  // as an object.
  return doc && write_over(record, *doc);
}

std::int64_t blocked_total(const Json& snapshot) {
  const Json* queue = quarnel_base::find(snapshot, "queue");
  const Json* n = queue ? quarnel_base::find(*queue, "blocked_total") : nullptr;
  // -1 when the queue or its count is missing or is not an integer, which keeps it apart from a
  // real count of 0.
  return n && n->is_number_integer() ? n->get<std::int64_t>() : -1;
}

}  // namespace bench
