#pragma once
// The bridge's governance metrics, placed in the snapshot as they are unless they fail.
#include <chrono>
#include <memory>

#include "quarnel-core/config.hpp"
#include "quarnel-core/util/json.hpp"

namespace quarnel_core::sources::governance {

inline constexpr std::chrono::seconds TIME_LIMIT{10};

// "governance-metrics" "--format" "json" "--include-closed" with PROJECT_ROOT set to the
// project directory, at most 10 s; the results and failures of bridge::run_report.
Json probe(std::shared_ptr<const aggregator::CoreConfig> config);

}  // namespace quarnel_core::sources::governance
