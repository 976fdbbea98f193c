#pragma once
// Whether an agent that holds a task still shows activity on disk.
#include <cstdint>
#include <optional>
#include <string_view>

#include "quarnel-base/json.hpp"

namespace quarnel_core::liveness {

using quarnel_base::Json;

enum class Liveness { Live, OkIdle, SuspectStall, SuspectChurn, Unknown };

// Silence longer than this, with a task in hand, is a suspected stall.
inline constexpr std::uint64_t STALL_AFTER_SEC = 900;

// "live", "ok_idle", "suspect_stall", "suspect_churn", "unknown".
std::string_view to_text(Liveness l);

// age: whole seconds since the agent's last file activity, absent when none is known.
Liveness classify(bool has_task, std::optional<std::uint64_t> age);

inline void to_json(Json& j, Liveness l) { j = to_text(l); }

}  // namespace quarnel_core::liveness
