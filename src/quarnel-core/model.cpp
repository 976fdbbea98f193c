#include "quarnel-core/model.hpp"

#include <cmath>

namespace quarnel_core::model {

std::optional<CostSource> cost_source_from_text(std::string_view s) {
  if (s == "live") return CostSource::Live;
  if (s == "not_tracked") return CostSource::NotTracked;
  return std::nullopt;
}

Json to_json(const ProviderWindow& w) {
  Json out = Json::object();
  out["input_tokens"] = w.input_tokens;
  out["output_tokens"] = w.output_tokens;
  // Kept as null in memory too, so a reader of this value sees what the serialised form says.
  if (std::isfinite(w.cost_usd))
    out["cost_usd"] = w.cost_usd;
  else
    out["cost_usd"] = nullptr;
  out["source"] = to_text(w.source);
  return out;
}

namespace {

std::optional<ProviderWindow> from_fields(const Json& in, const Json& out, const Json& cost,
                                          const Json& src) {
  const auto i = quarnel_base::as_i64(in);
  const auto o = quarnel_base::as_i64(out);
  if (!i || !o || !cost.is_number() || !src.is_string()) return std::nullopt;
  const auto s = cost_source_from_text(src.get_ref<const std::string&>());
  if (!s) return std::nullopt;
  return ProviderWindow{*i, *o, cost.get<double>(), *s};
}

}  // namespace

std::optional<ProviderWindow> provider_window_from_json(const Json& v) {
  if (v.is_array()) {
    if (v.size() != 4) return std::nullopt;
    return from_fields(v[0], v[1], v[2], v[3]);
  }
  if (!v.is_object()) return std::nullopt;
  // A parsed object cannot hold a key twice, so the repeated-key refusal has nothing to check.
  const Json* in = quarnel_base::find(v, "input_tokens");
  const Json* out = quarnel_base::find(v, "output_tokens");
  const Json* cost = quarnel_base::find(v, "cost_usd");
  const Json* src = quarnel_base::find(v, "source");
  if (!in || !out || !cost || !src) return std::nullopt;
  return from_fields(*in, *out, *cost, *src);
}

}  // namespace quarnel_core::model
