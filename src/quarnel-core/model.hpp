#pragma once
// The snapshot's enumerations and the per-provider token window, with their JSON texts.
// Liveness lives beside its classifier (liveness.hpp) and is re-exported here.
#include <cstdint>
#include <optional>
#include <string_view>

#include "quarnel-base/json.hpp"
#include "quarnel-core/liveness.hpp"

namespace quarnel_core::model {

using quarnel_base::Json;

// Mismatch belongs to the vocabulary the interface labels; the aggregate rule never produces it.
enum class CostHealth { Ok, SuspectZero, Mismatch, Unverifiable, OkNoSpend };

constexpr std::string_view to_text(CostHealth h) {
  switch (h) {
    case CostHealth::Ok:
      return "ok";
    case CostHealth::SuspectZero:
      return "suspect_zero";
    case CostHealth::Mismatch:
      return "mismatch";
    case CostHealth::Unverifiable:
      return "unverifiable";
    case CostHealth::OkNoSpend:
      return "ok_no_spend";
  }
  return "ok_no_spend";
}

enum class CostSource { Live, NotTracked };

constexpr std::string_view to_text(CostSource s) { return s == CostSource::Live ? "live" : "not_tracked"; }
std::optional<CostSource> cost_source_from_text(std::string_view s);

struct ProviderWindow {
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  double cost_usd = 0;
  CostSource source = CostSource::NotTracked;
};

// Keys in field order; a cost that is not finite becomes null.
Json to_json(const ProviderWindow& w);
// An object holding all four keys (others ignored) or an array of exactly four values in
// field order; nullopt for anything else.
std::optional<ProviderWindow> provider_window_from_json(const Json& v);

}  // namespace quarnel_core::model
