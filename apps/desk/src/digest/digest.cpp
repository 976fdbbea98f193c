#include "desk/src/digest/digest.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "quarnel-base/agent_file.hpp"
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

// Each write gets a temporary name of its own (the process id and a count), so two writes at
// once, in this process or another sharing the state root, never write into one file.
std::atomic<std::uint64_t> next_write{0};

// A leftover of an earlier process that had the same id is stepped over, not written into.
constexpr int TEMP_NAME_ATTEMPTS = 16;

struct TempFile {
  int fd = -1;
  fs::path path;
  int error = 0;
};

TempFile create_temp(const fs::path& dir) {
  TempFile t;
  for (int attempt = 0; attempt < TEMP_NAME_ATTEMPTS; ++attempt) {
    t.path = dir / (std::string(WATERMARK_FILE) + ".tmp." + std::to_string(::getpid()) + "." +
                    std::to_string(next_write.fetch_add(1)));
    t.fd = ::open(t.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (t.fd >= 0) return t;
    t.error = errno;
    if (t.error != EEXIST) break;
  }
  return t;
}

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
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
  doc["updated_at_ms"] = quarnel_base::now_unix_ms();
  std::string bytes;
  try {
    bytes = doc.dump();
  } catch (const Json::exception& e) {
    return Err{std::string("serialize watermark: ") + e.what()};
  }

  TempFile temp = create_temp(*dir);
  const std::string temp_text = quarnel_base::path_display(temp.path);
  if (temp.fd < 0) return Err{"write temp watermark " + temp_text + ": " + std::strerror(temp.error)};
  int err = write_all(temp.fd, bytes);
  if (::close(temp.fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    // Every write has a name of its own, so a part left behind would never be written over.
    ::unlink(temp.path.c_str());
    return Err{"write temp watermark " + temp_text + ": " + std::strerror(err)};
  }

  const fs::path target = *dir / WATERMARK_FILE;
  if (::rename(temp.path.c_str(), target.c_str()) != 0) {
    err = errno;
    ::unlink(temp.path.c_str());
    return Err{"rename watermark " + temp_text + " -> " + quarnel_base::path_display(target) + ": " +
               std::strerror(err)};
  }
  return Done{};
}

}  // namespace quarnel_desk::digest
