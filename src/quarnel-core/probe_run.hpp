#pragma once
// A probe run on a thread of its own whose result is handed on when it ends: the one way both
// the snapshot's cached probes and the shared probe cache start a probe.
#include <exception>
#include <functional>
#include <future>

#include "quarnel-base/json.hpp"

namespace quarnel_core::probe_run {

using quarnel_base::Json;

// How a run ended: with its value, or (value null) with the exception the probe threw.
using OnEnd = std::function<void(const Json* value, std::exception_ptr thrown)>;

// Starts probe on a thread that the returned future joins, so no run outlives its future.
// on_end is called on that thread before the future is ready, so what it stores is there for
// whoever looks next; a probe that throws then passes its exception on through the future.
// Without a thread to be had, the probe runs when the future is waited on.
std::future<Json> start(std::function<Json()> probe, OnEnd on_end);

// A future that is ready with value, for an answer found without running anything.
std::future<Json> ready(Json value);

}  // namespace quarnel_core::probe_run
