/*
 * Serves three desk commands: reading one task record from the workspace state by a cleaned id,
 * asking the bridge for its tier report of one main line, and running `quarnel stop` once the
 * exact phrase is typed. Every id passes through a sanitize function before it reaches a file path
 * or a child's argv. The tier report takes two calls in order: mainline_tier_id cleans the id and
 * checks the bridge against the spawn policy, and run_verify_mainline_tier then runs the bridge
 * with that id. Failures come back as Err text, and qn_stop_run also turns exceptions into Err.
 */
#include "desk/src/commands/project.hpp"

#include <cerrno>
#include <cstring>
#include <exception>

#include "desk/src/commands/spawn_policy.hpp"
#include "platform/process.hpp"
#include "quarnel-base/agent_file.hpp"
#include "quarnel-base/text.hpp"
#include "quarnel-base/time.hpp"
#include "quarnel-core/sources/tasks.hpp"
#include "quarnel-workspace-state/workspace_state.hpp"

namespace quarnel_desk::commands {

namespace process = quarnel_platform::process;
using quarnel_base::Err;
using quarnel_base::Json;
using quarnel_base::Result;

namespace {

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::string confirmation_required() {
  return "precise confirmation required: type exactly `" + std::string(STOP_PHRASE) + "`";
}

}  // namespace

// Offending characters are dropped, not rejected, so "../x" becomes "x". Only when nothing is left
// does it fail, as with "/../..". Each byte of a non-ASCII character is dropped too.
Result<std::string> sanitize_task_id(std::string_view id) {
  std::string out;
  for (char c : id) {
    if (is_ascii_alnum(c) || c == '-' || c == '_') out.push_back(c);
  }
  if (out.empty()) return Err{std::string("task id required")};
  return out;
}

// Unlike task ids, a bad character rejects the whole id. Trimming comes first, so " \t ML-7\n" is
// accepted as "ML-7".
Result<std::string> sanitize_main_line_id(std::string_view id) {
  const std::string_view t = quarnel_base::trim(id);
  if (t.empty()) return Err{std::string("main_line_id cannot be empty")};
  for (char c : t) {
    if (!is_ascii_alnum(c) && c != '-' && c != '.' && c != '_')
      return Err{std::string("main_line_id contains unsupported characters")};
  }
  // This is checked after trimming, so "  --help" is rejected as well.
  if (t.front() == '-') return Err{std::string("main_line_id cannot begin with \"-\"")};
  return std::string(t);
}

Result<Json> qn_task(std::string_view raw_id) {
  auto id = sanitize_task_id(raw_id);
  if (!id) return Err{id.error()};
  auto dir = quarnel_workspace_state::workspace_state_path("bus/tasks");
  if (!dir) return Err{"state path error: " + dir.error().message()};
  // A file far larger than any record is as unreadable as a FIFO, not read whole.
  auto bytes =
      quarnel_base::read_file(*dir / (*id + ".json"), quarnel_core::sources::tasks::MAX_RECORD_BYTES);
  if (!bytes) {
    // A missing file is reported as "task not found". Any other errno is shown through strerror.
    if (bytes.error() == ENOENT) return Err{"task not found: " + *id};
    return Err{"read task " + *id + ": " + std::strerror(bytes.error())};
  }
  // The bytes are checked as UTF-8 before parsing, so the parser only ever sees valid text.
  if (!quarnel_base::is_valid_utf8(*bytes))
    return Err{"read task " + *id + ": stream did not contain valid UTF-8"};
  auto value = quarnel_base::parse_json_or_error(*bytes);
  if (!value) return Err{"parse task " + *id + ": " + value.error()};
  return std::move(value).value();
}

Result<std::string> mainline_tier_id(const quarnel_core::CoreConfig& config, std::string_view raw_id) {
  auto id = sanitize_main_line_id(raw_id);
  if (!id) return Err{id.error()};
  // Only the bridge's file name is checked. run_verify_mainline_tier does no policy check of its
  // own, so it relies on this call coming first.
  if (auto denied = spawn_policy::ensure_spawn_allowed(quarnel_base::path_display(config.bridge_bin)))
    return Err{denied->message()};
  return id;
}

Result<Json> run_verify_mainline_tier(const quarnel_core::CoreConfig& config, const std::string& id) {
  process::Spec spec;
  // The id goes in as its own argv element. It has been cleaned so that it cannot begin with "-".
  spec.argv = {config.bridge_bin.native(), "verify-mainline-tier", id};
  spec.cwd = config.project_dir;
  // Not the one a shell the window was started from may have left: the report is this project's.
  spec.env = {{"PROJECT_ROOT", config.project_dir.string()}};
  auto run = process::run(spec);
  if (!run) return Err{"run verify-mainline-tier: " + run.error()};
  if (run->exit_code != 0) {
    // Stderr is preferred for the error detail, with stdout used only when stderr trims to
    // nothing. With no exit code reported, the message says "code -1".
    std::string detail = spawn_policy::output_text(run->err);
    if (detail.empty()) detail = spawn_policy::output_text(run->out);
    return Err{"verify-mainline-tier exited with code " + std::to_string(run->exit_code.value_or(-1)) + ": " +
               detail};
  }
  auto report = quarnel_base::parse_json_or_error(run->out);
  // The reader quotes what it last read, which may be any bytes the bridge printed.
  if (!report) return Err{"parse verify-mainline-tier output: " + quarnel_base::lossy_utf8(report.error())};
  return std::move(report).value();
}

Result<Json> run_quarnel_stop(const std::filesystem::path& project_dir, std::string_view phrase) {
  // The phrase is checked here as well, so a direct call, as the test makes, still needs it typed
  // exactly.
  if (phrase != STOP_PHRASE) return Err{confirmation_required()};
  if (auto denied = spawn_policy::ensure_spawn_allowed("quarnel")) return Err{denied->message()};

  // The start time is taken before the spawn and the finish time after run returns, both in Unix
  // milliseconds.
  const std::uint64_t started = quarnel_base::now_unix_ms();
  process::Spec spec;
  spec.argv = {"quarnel", "stop"};
  spec.cwd = project_dir;
  // Its own session: the stop outlives this window and is not hit by signals meant for it.
  spec.new_session = true;
  spec.output_limit = STOP_OUTPUT_LIMIT;
  auto run = process::run(spec);
  if (!run) return Err{"spawn " + std::string(STOP_PHRASE) + ": " + run.error()};
  const std::uint64_t finished = quarnel_base::now_unix_ms();

  Json result = Json::object();
  result["command"] = STOP_PHRASE;
  // An empty exit_code compares unequal to 0, so it gives success false and an exitCode of null.
  result["success"] = run->exit_code == 0;
  result["exitCode"] = run->exit_code ? Json(*run->exit_code) : Json(nullptr);
  // The cut passed in from the run lets the text show the head, the tail and the count of bytes
  // left out.
  result["stdout"] = spawn_policy::output_text(run->out, run->out_cut);
  result["stderr"] = spawn_policy::output_text(run->err, run->err_cut);
  result["startedAtMs"] = started;
  result["finishedAtMs"] = finished;
  return result;
}

Result<Json> qn_stop_run(const quarnel_core::CoreConfig& config, std::string_view confirmation) {
  // The phrase is checked before the try, so a wrong phrase returns the confirmation error without
  // starting anything.
  if (confirmation != STOP_PHRASE) return Err{confirmation_required()};
  try {
    return run_quarnel_stop(config.project_dir, confirmation);
  } catch (const std::exception& e) {
    return Err{std::string("join quarnel stop: ") + e.what()};
  }
}

}  // namespace quarnel_desk::commands
