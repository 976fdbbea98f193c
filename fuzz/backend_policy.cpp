// The project's backend policy (.quarnel/backend-policy.json) as the snapshot, the
// backend-health strip and the bridge's quota report read it, and the bridge's key-probe list
// the strip reads beside it. The input's head is the probe list, the rest the policy.
#include <cstdint>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "bridge/src/reports.hpp"
#include "common.hpp"
#include "desk/src/backend_health/backend_health.hpp"
#include "quarnel-core/sources/backend_policy.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace health = quarnel_desk::backend_health;
  using quarnel_base::Json;
  FuzzedDataProvider in(data, size);
  const std::string probes_text = in.ConsumeRandomLengthString(4096);
  const std::string policy_text = in.ConsumeRemainingBytesAsString();

  const auto project = quarnel_fuzz::scratch() / "project";
  quarnel_fuzz::put(project / ".quarnel" / "backend-policy.json", policy_text);
  quarnel_fuzz::dumps(quarnel_core::sources::backend_policy::load(project));
  if (auto quota = quarnel_bridge::reports::quota_balance(project)) quarnel_fuzz::dumps(*quota);

  const Json policy = health::read_policy(project);
  (void)health::active_backends(policy);
  Json probes = Json::array();
  if (auto parsed = quarnel_base::parse_json(probes_text); parsed && parsed->is_array())
    probes = std::move(*parsed);
  quarnel_fuzz::dumps(health::compute_health(policy, probes, Json::object()));
  return 0;
}
