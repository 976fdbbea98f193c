#include "quarnel-core/probe_run.hpp"

#include <system_error>
#include <utility>

namespace quarnel_core::probe_run {

std::future<Json> start(std::function<Json()> probe, OnEnd on_end) {
  auto run = [probe = std::move(probe), on_end = std::move(on_end)]() -> Json {
    Json value;
    try {
      value = probe();
    } catch (...) {
      on_end(nullptr, std::current_exception());
      throw;
    }
    on_end(&value, nullptr);
    return value;
  };
  try {
    return std::async(std::launch::async, run);
  } catch (const std::system_error&) {
    // No thread to be had: the probe still runs, only without overlapping the others.
    return std::async(std::launch::deferred, std::move(run));
  }
}

std::future<Json> ready(Json value) {
  std::promise<Json> p;
  p.set_value(std::move(value));
  return p.get_future();
}

}  // namespace quarnel_core::probe_run
