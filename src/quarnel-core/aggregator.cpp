#include "quarnel-core/aggregator.hpp"

namespace quarnel_core::aggregator {

// Stand-in until the sources and the merge land.
Json load_extended(std::shared_ptr<const CoreConfig>, std::shared_ptr<cache::Cache>) {
  return Json{{"error", "snapshot not available yet"}};
}

}  // namespace quarnel_core::aggregator
