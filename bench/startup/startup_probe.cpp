// startup-probe ROUNDS PROGRAM...: starts PROGRAM ROUNDS times on the X display and prints, per
// round, the milliseconds from start to the first paint of the page (the window's pixels turn the
// dashboard's background colour) and the PSS in KiB of the program and every process it started
// (its web processes), read from /proc/<pid>/smaps_rollup after the window has idled.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"

namespace {

// The page has painted once the dashboard's background colour shows anywhere in a column
// through the middle of the 1280x820 window at the origin. One fixed point is not enough: what
// the dashboard draws there (a card, the health strip) is not its background.
bool painted(Display* d) {
  constexpr int X = 640, TOP = 0, HEIGHT = 820;
  XImage* img = XGetImage(d, DefaultRootWindow(d), X, TOP, 1, HEIGHT, AllPlanes, ZPixmap);
  if (!img) return false;
  bool seen = false;
  for (int y = 0; y < HEIGHT && !seen; ++y) seen = (XGetPixel(img, 0, y) & 0xffffff) == 0x06080b;
  XDestroyImage(img);
  return seen;
}

int parent_of(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  auto close = line.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(line.substr(close + 2));
  char state;
  int ppid;
  rest >> state >> ppid;
  return ppid;
}

long pss_kib(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  long value;
  std::string unit;
  while (in >> key) {
    if (key == "Pss:") {
      in >> value;
      return value;
    }
    std::getline(in, unit);
  }
  return 0;
}

// The program and all its descendants.
long tree_pss_kib(int root) {
  std::set<int> tree{root};
  bool grew = true;
  while (grew) {
    grew = false;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      int pid = std::atoi(entry.path().filename().c_str());
      if (pid <= 0 || tree.count(pid)) continue;
      if (tree.count(parent_of(pid))) grew = tree.insert(pid).second || grew;
    }
  }
  long total = 0;
  for (int pid : tree) total += pss_kib(pid);
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: startup-probe ROUNDS PROGRAM [ARGS...]\n");
    return 2;
  }
  int rounds = std::atoi(argv[1]);
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "startup-probe: no X display\n");
    return 1;
  }
  for (int r = 0; r < rounds; ++r) {
    while (painted(d)) std::this_thread::sleep_for(std::chrono::milliseconds(20));  // previous window gone
    auto start = std::chrono::steady_clock::now();
    quarnel_platform::process::StartSpec spec;
    spec.argv.assign(argv + 2, argv + argc);
    spec.in = spec.out = quarnel_platform::process::Stdio::Inherit;
    // The program's web processes go with it.
    spec.own_group = true;
    auto started = quarnel_platform::process::start(spec);
    if (!started) {
      std::fprintf(stderr, "startup-probe: cannot start %s: %s\n", argv[2], started.error().c_str());
      return 1;
    }
    quarnel_platform::process::Child& child = *started;
    double ms = -1;
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(30)) {
      if (painted(d)) {
        ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));  // let the window idle
    long kib = tree_pss_kib(child.pid());
    child.signal(SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    child.kill_and_reap();
    std::printf("%.1f %ld\n", ms, kib);
    std::fflush(stdout);
  }
  XCloseDisplay(d);
  return 0;
}
