#pragma once
// The bridge's governance metrics, placed in the snapshot as they are unless they fail.
#include <chrono>
#include <memory>

#include "quarnel-base/json.hpp"
#include "quarnel-core/core_config.hpp"

namespace quarnel_core::sources::governance {

using quarnel_base::Json;

inline constexpr std::chrono::seconds TIME_LIMIT{10};

// "governance-metrics" "--format" "json" "--include-closed" with PROJECT_ROOT set to the
// project directory, at most 10 s; the results and failures of bridge::run_report.
Json probe(std::shared_ptr<const quarnel_core::CoreConfig> config);
// The same report with a time limit of the caller's.
Json probe_within(std::shared_ptr<const quarnel_core::CoreConfig> config,
                  std::chrono::milliseconds time_limit);

}  // namespace quarnel_core::sources::governance
