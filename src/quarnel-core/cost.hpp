#pragma once
// Token windows per provider, their estimated cost and the aggregate cost health.
#include <cstdint>

#include "quarnel-base/json.hpp"
#include "quarnel-core/model.hpp"

namespace quarnel_core::cost {

using quarnel_base::Json;

// Money in the snapshot: four decimals, halves away from zero.
double round_money(double usd);
// part × 100 ÷ total to the nearest whole number, halves away from zero; saturates at the
// signed 64-bit range, and not-a-number (a zero total) gives 0.
std::int64_t percent(double part, double total);

// The six providers in provider-list order, each a ProviderWindow built from by_provider
// (provider → {input, output}); every window's source is live exactly when the token
// source's `any_found` is true.
Json provider_windows(const Json& tokens, const Json& by_provider);

// tokens_8h read back as provider windows; a map that does not read back gives ok_no_spend.
model::CostHealth aggregate_health(const Json& tokens_8h);

}  // namespace quarnel_core::cost
