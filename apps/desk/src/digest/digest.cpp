/*
 * Keeps the digest's last-seen watermark in one small JSON file. read_last_seen resolves the file
 * under the workspace state root and turns every failure along the way into nullopt.
 * write_last_seen ensures the desk directory, serializes a fresh object and hands it to the atomic
 * file writer, turning each failure into an error that names its step.
 */
#include "desk/src/digest/digest.hpp"

#include <filesystem>

#include "quarnel-base/agent_file.hpp"
#include "quarnel-base/atomic_file.hpp"
#include "quarnel-base/json.hpp"
#include "quarnel-base/text.hpp"
#include "quarnel-base/time.hpp"
#include "quarnel-workspace-state/workspace_state.hpp"

namespace quarnel_desk::digest {

namespace fs = std::filesystem;
using quarnel_base::Done;
using quarnel_base::Err;
using quarnel_base::Json;
using quarnel_base::Result;

namespace {

// The texts the user sees, by the step that failed; the previous watermark is then untouched.
std::string watermark_error(const quarnel_base::AtomicFileError& e) {
  // Only a Rename failure also names the target; any other step is reported as the temp write.
  const std::string temp = quarnel_base::path_display(e.temp);
  const std::string why = e.reason();
  if (e.step == quarnel_base::AtomicFileError::Step::Rename) {
    return "rename watermark " + temp + " -> " + quarnel_base::path_display(e.target) + ": " + why;
  }
  return "write temp watermark " + temp + ": " + why;
}

}  // namespace

std::optional<std::int64_t> read_last_seen() {
  auto file = quarnel_workspace_state::workspace_state_path(fs::path(DESK_DIR) / WATERMARK_FILE);
  if (!file) return std::nullopt;
  auto text = quarnel_base::read_text_file(*file, WATERMARK_MAX_BYTES);
  if (!text) return std::nullopt;
  auto doc = quarnel_base::parse_json(*text);
  if (!doc) return std::nullopt;
  return quarnel_base::get_i64(*doc, "last_seen_ts");
}

Result<Done> write_last_seen(std::int64_t last_seen_ts) {
  auto dir = quarnel_workspace_state::workspace_state_ensure_dir(fs::path(DESK_DIR));
  if (!dir) return Err{"ensure desk state dir: " + dir.error().message()};

  Json doc = Json::object();
  doc["last_seen_ts"] = last_seen_ts;
  // updated_at_ms is only written: read_last_seen reads back last_seen_ts alone.
  doc["updated_at_ms"] = quarnel_base::now_unix_ms();
  std::string bytes;
  try {
    // A throwing dump comes back as an error rather than as an exception out of this function.
    bytes = doc.dump();
  } catch (const Json::exception& e) {
    return Err{std::string("serialize watermark: ") + e.what()};
  }

  // Flushed, file and folder: the watermark is what tells the digest what is new, and must
  // survive a crash whole.
  auto written = quarnel_base::write_file_atomically(*dir / WATERMARK_FILE, bytes, {true, true, {}});
  if (!written) return Err{watermark_error(written.error())};
  return Done{};
}

}  // namespace quarnel_desk::digest
