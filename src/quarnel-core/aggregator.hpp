#pragma once
// The road of one snapshot: status-line base, cached sources and probes, merge.
#include <memory>

#include "quarnel-core/cache.hpp"
#include "quarnel-core/config.hpp"
#include "quarnel-core/util/json.hpp"

namespace quarnel_core::aggregator {

// The snapshot document; never fails (a status-line failure is that source's error object).
Json load_extended(std::shared_ptr<const CoreConfig> config, std::shared_ptr<cache::Cache> cache);

}  // namespace quarnel_core::aggregator
