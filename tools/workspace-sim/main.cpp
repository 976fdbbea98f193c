// workspace-sim: writes a simulated agent-team workspace, optionally keeping it alive.
#include <signal.h>
#include <time.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "quarnel-base/json.hpp"
#include "quarnel-base/time.hpp"
#include "workspace-sim/sim.hpp"

namespace {

// Only on_signal sets this, and live only reads it. Once it is 1 it stays 1, and every loop checks
// it before sleeping again or stepping.
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

// Calls ws.step once per interval until SIGINT or SIGTERM arrives. The interval is one second
// divided by rate, rounded to whole nanoseconds: rate 4 gives 250000000 ns. It returns 1 as soon
// as a step fails.
int live(workspace_sim::Workspace& ws, double rate) {
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  // The action's flags stay zero, so a signal breaks nanosleep off early instead of letting it run
  // to the end of its slice.
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  const auto interval = std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(1e9 / rate)));
  auto next = std::chrono::steady_clock::now() + interval;
  while (!g_stop) {
    // Sleep in short slices so a signal ends the run promptly whatever the rate.
    while (!g_stop) {
      auto left = next - std::chrono::steady_clock::now();
      if (left <= std::chrono::nanoseconds::zero()) break;
      auto slice = std::min<std::chrono::nanoseconds>(left, std::chrono::milliseconds(100));
      // Splits the slice into whole seconds and the remaining nanoseconds. A full 100 ms slice
      // becomes {0, 100000000}.
      timespec ts{static_cast<time_t>(slice.count() / 1'000'000'000),
                  static_cast<long>(slice.count() % 1'000'000'000)};
      nanosleep(&ts, nullptr);
    }
    if (g_stop) break;
    if (auto r = ws.step(quarnel_base::now_unix_secs()); !r) {
      std::cerr << "workspace-sim: " << r.error() << "\n";
      return 1;
    }
    // next moves on from the previous deadline rather than from the present time, so the time a
    // step takes does not lower the average rate.
    next += interval;
    // After a long stall (a suspended laptop) carry on at the rate instead of catching up.
    if (std::chrono::steady_clock::now() - next > std::chrono::seconds(2))
      next = std::chrono::steady_clock::now();
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto opts = workspace_sim::parse_args(args);
  if (!opts) {
    std::cerr << "workspace-sim: " << opts.error() << "\n(see workspace-sim --help)\n";
    return 2;
  }
  if (opts->help) {
    std::cout << workspace_sim::usage();
    return 0;
  }
  workspace_sim::Workspace ws(*opts);
  if (auto r = ws.generate(); !r) {
    std::cerr << "workspace-sim: " << r.error() << "\n";
    return 1;
  }
  quarnel_base::Json summary = {{"project", ws.project().string()},
                                {"state", ws.state().string()},
                                {"home", ws.home().string()},
                                {"transcripts", ws.transcript_dir().string()},
                                {"tasks", opts->tasks},
                                {"events", opts->events}};
  std::cout << summary.dump() << std::endl;
  // With --live the process stays running after printing the summary, and its exit code comes from
  // live.
  if (opts->live_rate) return live(ws, *opts->live_rate);
  return 0;
}
