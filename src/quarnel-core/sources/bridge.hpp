#pragma once
// The companion bridge program asked for a JSON report: its quota report here, and the
// routine both bridge probes share.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quarnel-base/json.hpp"
#include "quarnel-core/core_config.hpp"

namespace quarnel_core::sources::bridge {

using quarnel_base::Json;

// One report of the bridge: how it is started and how long it may take.
struct Report {
  std::vector<std::string> args;
  std::chrono::milliseconds time_limit;
};

inline constexpr std::chrono::seconds QUOTA_TIME_LIMIT{5};

// The bridge's standard output as one JSON value, whatever its type; otherwise an object with
// `error`: "quarnel-bridge not found at <path>" (nothing is started), the start error's text,
// "timeout" (the child's process group is killed and reaped at the limit), "rc=Some(N)" or
// "rc=None" (a signal) followed by `stderr` with the last 200 characters of its standard
// error, or "parse: <reason>". Runs config's bridge_bin in this process's working directory and
// environment, with PROJECT_ROOT set to the project directory. Never fails.
Json run_report(const quarnel_core::CoreConfig& config, const Report& report);

// "quota-balance" "--project-dir" <project> "--status", at most 5 s.
Json probe(std::shared_ptr<const quarnel_core::CoreConfig> config);
// The same report with a time limit of the caller's.
Json probe_within(std::shared_ptr<const quarnel_core::CoreConfig> config,
                  std::chrono::milliseconds time_limit);

// The last n characters of text as UTF-8, each invalid sequence replaced by U+FFFD first.
std::string tail_chars(std::string_view text, std::size_t n);

}  // namespace quarnel_core::sources::bridge
