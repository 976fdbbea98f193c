/*
 * Builds a map from each roster role's short code to the seconds since its latest file activity,
 * taking the younger of its codex log and its session transcript. The transcript is found through
 * a session id read from the signals folder. The public entry point resolves the state folders,
 * home and clock, then calls a core that takes them as arguments so tests can supply their own;
 * any std::exception there yields an empty map.
 */
#include "quarnel-core/log_activity.hpp"

#include <time.h>

#include "quarnel-base/agent_file.hpp"
#include "quarnel-base/home.hpp"
#include "quarnel-base/text.hpp"
#include "quarnel-base/time.hpp"
#include "quarnel-base/warn.hpp"
#include "quarnel-core/roster.hpp"
#include "quarnel-workspace-state/workspace_state.hpp"

namespace quarnel_core::log_activity {

namespace {

// Only ASCII letters, digits and hyphens pass, so the id joined into a file name cannot add a
// separator or a dot.
bool is_session_id(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string> session_id_from(const std::filesystem::path& file) {
  auto text = quarnel_base::read_text_file(file, SESSION_ID_MAX_BYTES);
  if (!text) return std::nullopt;
  // Trimming lets a trailing newline in the signal file pass the character check.
  const std::string_view id = quarnel_base::trim(*text);
  if (!is_session_id(id)) return std::nullopt;
  return std::string(id);
}

}  // namespace

std::filesystem::path transcripts_dir(const std::filesystem::path& home,
                                      const std::filesystem::path& project_dir) {
  return home / ".claude" / "projects" / roster::project_slug(project_dir);
}

std::optional<std::filesystem::path> session_transcript(const std::filesystem::path& transcripts,
                                                        const std::filesystem::path& signals_dir,
                                                        std::string_view role) {
  auto session = role_session_id(signals_dir, role);
  if (!session) return std::nullopt;
  return transcripts / (*session + ".jsonl");
}

std::optional<std::string> role_session_id(const std::filesystem::path& signals_dir, std::string_view role) {
  const std::string r(role);
  // The continue_session_id file wins; the plain session_id file is read only when the first is
  // missing, unreadable or not a valid id.
  if (auto id = session_id_from(signals_dir / (r + ".continue_session_id"))) return id;
  return session_id_from(signals_dir / (r + ".session_id"));
}

namespace detail {

LogActivity build_log_activity(const std::filesystem::path& project_dir, const StatePath& state_path,
                               const std::optional<std::filesystem::path>& home, std::int64_t now) {
  LogActivity out;
  // Both folders come from the same remembered root, so resolving them once per call gives
  // the same map as once per role, and a failure still empties the whole map.
  const auto logs = state_path("logs");
  if (!logs) return {};
  const auto signals = state_path("signals");
  if (!signals) return {};
  std::optional<std::filesystem::path> transcripts;
  // Without a home folder no transcript is looked up, and ages come from the codex logs alone.
  if (home) transcripts = transcripts_dir(*home, project_dir);

  // Ages count in whole seconds of the clock and of the files' times: measured from the last
  // instant of the current second, a file's fraction of a second never counts.
  const timespec at{static_cast<time_t>(now), 999'999'999};
  for (const auto& role : roster::ROSTER) {
    const auto code = roster::map_short(role.id);
    // Roles without a non-empty short code are left out, since the map is keyed by that code.
    if (!code || code->empty()) continue;
    const std::string id(role.id);
    const auto age_log = quarnel_base::file_age_sec(*logs / (id + "-codex.log"), at);
    std::optional<std::uint64_t> age_transcript;
    if (transcripts) {
      if (auto file = session_transcript(*transcripts, *signals, role.id))
        age_transcript = quarnel_base::file_age_sec(*file, at);
    }
    std::optional<std::uint64_t> age = age_log;
    // The smaller age wins: a log 600 seconds old and a transcript 30 seconds old give 30; a role
    // with neither gets no entry rather than zero.
    if (age_transcript && (!age || *age_transcript < *age)) age = age_transcript;
    if (age) out[std::string(*code)] = *age;
  }
  return out;
}

}  // namespace detail

LogActivity build_log_activity(const std::filesystem::path& project_dir) {
  try {
    // Adapts the workspace-state result to an optional, dropping its error detail.
    const auto state_path = [](const std::filesystem::path& sub) -> std::optional<std::filesystem::path> {
      auto r = quarnel_workspace_state::workspace_state_path(sub);
      if (!r) return std::nullopt;
      return std::move(r).value();
    };
    return detail::build_log_activity(project_dir, state_path, quarnel_base::home_dir(),
                                      quarnel_base::now_unix_secs());
  } catch (const std::exception& e) {
    quarnel_base::warn_once(std::string("log activity failed: ") + e.what());
    return {};  // the computation always returns a map, empty at worst
  }
}

}  // namespace quarnel_core::log_activity
