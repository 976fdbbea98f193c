#include "quarnel-core/sources/governance.hpp"

#include "quarnel-core/sources/bridge.hpp"

namespace quarnel_core::sources::governance {

Json probe(std::shared_ptr<const quarnel_core::CoreConfig> config) {
  const bridge::Report report{{"governance-metrics", "--format", "json", "--include-closed"},
                              {{"PROJECT_ROOT", config->project_dir.string()}},
                              TIME_LIMIT};
  return bridge::run_report(config->bridge_bin, report);
}

}  // namespace quarnel_core::sources::governance
