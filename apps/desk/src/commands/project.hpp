#pragma once
// The commands that reach into the watched project beyond the snapshot: one task record as
// stored, the bridge's tier report of one main line, and stopping the agents' run.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "quarnel-base/json.hpp"
#include "quarnel-base/result.hpp"
#include "quarnel-core/core_config.hpp"

namespace quarnel_desk::commands {

// What the user must type to stop the run; also the command line the stop runs.
inline constexpr std::string_view STOP_PHRASE = "quarnel stop";

// Only ASCII letters, digits, "-" and "_" are kept, so the id can never leave the task folder.
quarnel_base::Result<std::string> sanitize_task_id(std::string_view id);
// Trimmed; then only ASCII letters, digits, "-", "." and "_", and no leading "-" (the id is
// an argument of the bridge, which would take it for an option).
quarnel_base::Result<std::string> sanitize_main_line_id(std::string_view id);

// bus/tasks/<id>.json under the workspace state root, returned as stored.
quarnel_base::Result<quarnel_base::Json> qn_task(std::string_view id);

// The id a tier report may be asked for: cleaned, with a bridge the spawn policy allows.
quarnel_base::Result<std::string> mainline_tier_id(const quarnel_core::CoreConfig& config,
                                                   std::string_view main_line_id);
// The bridge's "verify-mainline-tier" report of a clean id, unchanged. Waits for the bridge
// without a time limit: the caller runs it on the pool for blocking work.
quarnel_base::Result<quarnel_base::Json> run_verify_mainline_tier(const quarnel_core::CoreConfig& config,
                                                                  const std::string& id);

// Each output of the stop is shown as at most this many bytes, its head and its tail: the
// dialog shows it whole, and a tool that floods its output must not fill the window's memory.
inline constexpr std::size_t STOP_OUTPUT_LIMIT = 128 * 1024;

// Runs `quarnel stop` in the project as the leader of a new session once the phrase is typed
// exactly; the answer is the stop result (command, success, exitCode, stdout, stderr,
// startedAtMs, finishedAtMs). No time limit either; the answer comes once `quarnel` itself
// has exited, whatever helpers it left running.
quarnel_base::Result<quarnel_base::Json> qn_stop_run(const quarnel_core::CoreConfig& config,
                                                     std::string_view confirmation);
quarnel_base::Result<quarnel_base::Json> run_quarnel_stop(const std::filesystem::path& project_dir,
                                                          std::string_view phrase);

}  // namespace quarnel_desk::commands
