/*
 * Turns per-provider token counts into priced windows for the snapshot and folds a map of such
 * windows into one cost-health verdict; percent and money rounding are the numeric helpers around
 * them.
 */
#include "quarnel-core/cost.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include "quarnel-base/num.hpp"
#include "quarnel-core/roster.hpp"

namespace quarnel_core::cost {

double round_money(double usd) { return quarnel_base::round_to(usd, 4); }

std::int64_t percent(double part, double total) {
  const double r = std::round(part * 100 / total);
  if (std::isnan(r)) return 0;
  // 2^63 is exactly representable; anything at or past it does not fit.
  constexpr double limit = 9223372036854775808.0;
  if (r >= limit) return std::numeric_limits<std::int64_t>::max();
  // -2^63 itself fits in int64, so only values strictly below it saturate to the minimum.
  if (r < -limit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

Json provider_windows(const Json& tokens, const Json& by_provider) {
  const Json* any = quarnel_base::find(tokens, "any_found");
  const model::CostSource source =
      any && *any == true ? model::CostSource::Live : model::CostSource::NotTracked;
  Json out = Json::object();
  // The loop runs over the provider list, not over by_provider, so unknown names in the input are
  // ignored and providers absent from it still get a window.
  for (const auto& p : roster::PROVIDERS) {
    const Json* entry = quarnel_base::find(by_provider, p.name);
    model::ProviderWindow w;
    if (entry) {
      w.input_tokens = quarnel_base::get_i64(*entry, "input").value_or(0);
      w.output_tokens = quarnel_base::get_i64(*entry, "output").value_or(0);
    }
    const auto [rate_in, rate_out] = roster::rate(p.name);
    // Tokens are priced per million: 1,000,000 input tokens at an input rate of 3 cost 3.0.
    w.cost_usd = round_money(static_cast<double>(w.input_tokens) / 1'000'000 * rate_in +
                             static_cast<double>(w.output_tokens) / 1'000'000 * rate_out);
    w.source = source;
    out[std::string(p.name)] = model::to_json(w);
  }
  return out;
}

model::CostHealth aggregate_health(const Json& tokens_8h) {
  if (!tokens_8h.is_object()) return model::CostHealth::OkNoSpend;
  bool spent = false;
  bool unverified = false;
  // Every entry must read back before the walk starts: a bad window anywhere gives
  // ok_no_spend even when an earlier one would have stopped the walk.
  std::vector<model::ProviderWindow> windows;
  windows.reserve(tokens_8h.size());
  for (const auto& entry : tokens_8h.items()) {
    auto w = model::provider_window_from_json(entry.value());
    if (!w) return model::CostHealth::OkNoSpend;
    windows.push_back(*w);
  }
  // An untracked window above two cents returns suspect_zero at once; otherwise any live spend
  // outranks windows that have tokens but no live cost, which only mark the map unverifiable.
  for (const auto& w : windows) {
    if (w.source == model::CostSource::NotTracked && w.cost_usd > 0.02) return model::CostHealth::SuspectZero;
    if (w.source == model::CostSource::Live && w.cost_usd > 0) {
      spent = true;
    } else if (w.input_tokens != 0 || w.output_tokens != 0) {
      unverified = true;
    }
  }
  if (spent) return model::CostHealth::Ok;
  if (unverified) return model::CostHealth::Unverifiable;
  return model::CostHealth::OkNoSpend;
}

}  // namespace quarnel_core::cost
