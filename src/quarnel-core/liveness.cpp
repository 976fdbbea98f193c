/*
 * Maps an agent's task state and activity age to a liveness verdict and its text form.
 */
#include "quarnel-core/liveness.hpp"

namespace quarnel_core::liveness {

std::string_view to_text(Liveness l) {
  switch (l) {
    case Liveness::Live:
      return "live";
    case Liveness::OkIdle:
      return "ok_idle";
    case Liveness::SuspectStall:
      return "suspect_stall";
    case Liveness::SuspectChurn:
      return "suspect_churn";
    case Liveness::Unknown:
      return "unknown";
  }
  // Reached only for a value outside the listed enumerators.
  return "unknown";
}

Liveness classify(bool has_task, std::optional<std::uint64_t> age) {
  if (!has_task) return Liveness::OkIdle;
  if (!age) return Liveness::Unknown;
  // Exactly 900 seconds is still live; a stall needs strictly more.
  return *age > STALL_AFTER_SEC ? Liveness::SuspectStall : Liveness::Live;
}

}  // namespace quarnel_core::liveness
