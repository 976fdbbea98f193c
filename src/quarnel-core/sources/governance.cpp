#include "quarnel-core/sources/governance.hpp"

#include "quarnel-core/sources/bridge.hpp"

namespace quarnel_core::sources::governance {

Json probe(std::shared_ptr<const quarnel_core::CoreConfig> config) {
  return probe_within(config, TIME_LIMIT);
}

Json probe_within(std::shared_ptr<const quarnel_core::CoreConfig> config,
                  std::chrono::milliseconds time_limit) {
  // The argument list names no project: the bridge takes it from PROJECT_ROOT.
  const bridge::Report report{{"governance-metrics", "--format", "json", "--include-closed"}, time_limit};
  return bridge::run_report(*config, report);
}

}  // namespace quarnel_core::sources::governance
