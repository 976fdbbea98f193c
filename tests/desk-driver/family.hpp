#pragma once
// The family's programs as stand-ins: `quarnel` and `quarnel-bridge` scripts on a temporary
// PATH that record how they were started, beside a project and a workspace state root, for
// the suites that drive the commands which run them.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "desk-driver/driver.hpp"
#include "quarnel-base/testing/temp_dir.hpp"

namespace desk_driver {

// Each stand-in writes how it was started to a file of its own under $FAKE_LOG (whole, then
// renamed), then acts as its mode says. The session is field 6 of /proc/PID/stat, read after
// the command name in parentheses.
inline constexpr const char* FAKE_BODY = R"SH(
rec="$FAKE_LOG/${0##*/}.$$"
{
  for a in "$@"; do printf 'arg=%s\n' "$a"; done
  printf 'cwd=%s\n' "$(pwd -P)"
  printf 'pid=%s\n' "$$"
  stat=$(cat /proc/$$/stat)
  set -- ${stat##*\)}
  printf 'sid=%s\n' "$4"
  printf 'stdin=%s\n' "$(readlink /proc/$$/fd/0)"
  printf 'project_root=%s\n' "${PROJECT_ROOT-(unset)}"
} >"$rec.part"
mv "$rec.part" "$rec"
case "$mode" in
  report) printf '{"z":1,"max_allowed_tier":"T2","missing_conditions":["a"]}\n' ;;
  stopped) printf '  stopped\n\n'; printf 'note \377\n' >&2 ;;
  silent1) exit 1 ;;
  word2) printf 'word\n'; exit 2 ;;
  err3) printf 'out\n'; printf ' bad \377\n' >&2; exit 3 ;;
  garbage) printf 'garb\377' ;;
  killed) kill -KILL $$ ;;
  wait)
    i=0
    while [ ! -e "$FAKE_LOG/release" ] && [ "$i" -lt 200 ]; do sleep 0.1; i=$((i + 1)); done
    if [ -e "$FAKE_LOG/release" ]; then echo released; else echo gave up; fi ;;
  release) : >"$FAKE_LOG/release"; printf '{}' ;;
  hold)
    i=0
    while [ ! -e "$FAKE_LOG/release" ] && [ "$i" -lt 200 ]; do sleep 0.1; i=$((i + 1)); done
    if [ -e "$FAKE_LOG/release" ]; then echo '[{"released":true}]'; else echo '[{"released":false}]'; fi ;;
  probes) printf '%s\n' "$PROBES" ;;
  probes3) printf '%s\n' "$PROBES"; exit 3 ;;
  words3) printf 'two words\n' >&2; exit 3 ;;
  empty5) printf '[]'; printf ' key store locked \377\n' >&2; exit 5 ;;
  empty0) printf '[]\n' ;;
  object0) printf '{"key_name":"claude","status":"OK"}' ;;
  # A key probe that notes when another one runs beside it.
  alone)
    if grep -qx 'arg=probe-api-keys' "$rec"; then
      if mkdir "$FAKE_LOG/probing" 2>/dev/null; then sleep 2; rmdir "$FAKE_LOG/probing"; else : >"$FAKE_LOG/overlapped"; fi
    fi
    printf '[]\n' ;;
esac
)SH";

struct Record {
  std::vector<std::string> args;
  std::string cwd, pid, sid, stdin_path, project_root;
};

// A project, a state root, a folder of stand-ins and the folder they record into.
class Family {
 public:
  Family() {
    fs::create_directories(bin());
    fs::create_directories(log());
    fs::create_directories(project());
    fs::create_directories(root() / "bus/tasks");
    write_program(bin() / "quarnel", "QUARNEL_MODE");
    write_program(bin() / "quarnel-bridge", "BRIDGE_MODE");
    // The same program under a name the policy refuses.
    write_program(bin() / "quarnel-bridge.sh", "BRIDGE_MODE");
  }

  fs::path bin() const { return dir_ / "bin"; }
  fs::path log() const { return dir_ / "log"; }
  fs::path project() const { return dir_ / "project"; }
  fs::path root() const { return dir_ / "state"; }

  // The driver's environment: the stand-ins first on PATH.
  Env env(const std::string& quarnel_mode, const std::string& bridge_mode = "report",
          const std::optional<std::string>& bridge_bin = std::nullopt) const {
    Env e = state_root_env(root());
    const char* path = std::getenv("PATH");
    e["PATH"] = bin().string() + ":" + (path ? path : "/usr/bin:/bin");
    e["FAKE_LOG"] = log().string();
    e["QUARNEL_MODE"] = quarnel_mode;
    e["BRIDGE_MODE"] = bridge_mode;
    e["QUARNEL_PROJECT_DIR"] = project().string();
    e["QUARNEL_BRIDGE_BIN"] = bridge_bin.value_or((bin() / "quarnel-bridge").string());
    return e;
  }
  DriverRun drive(const std::string& input, const Env& env) const {
    return desk_driver::drive(input, env, project());
  }

  // What `program` recorded, one entry per start.
  std::vector<Record> records(const std::string& program) const {
    std::vector<Record> out;
    for (const auto& entry : fs::directory_iterator(log())) {
      const std::string name = entry.path().filename().string();
      if (name.rfind(program + ".", 0) != 0) continue;
      const std::string rest = name.substr(program.size() + 1);
      if (rest.empty() ||
          !std::all_of(rest.begin(), rest.end(), [](unsigned char ch) { return std::isdigit(ch) != 0; }))
        continue;
      Record r;
      std::ifstream in(entry.path());
      for (std::string line; std::getline(in, line);) {
        const auto eq = line.find('=');
        const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "arg") r.args.push_back(value);
        if (key == "cwd") r.cwd = value;
        if (key == "pid") r.pid = value;
        if (key == "sid") r.sid = value;
        if (key == "stdin") r.stdin_path = value;
        if (key == "project_root") r.project_root = value;
      }
      out.push_back(std::move(r));
    }
    return out;
  }
  // Starts of any of the stand-ins.
  std::size_t started() const {
    return records("quarnel").size() + records("quarnel-bridge").size() + records("quarnel-bridge.sh").size();
  }
  void forget() const {
    for (const auto& entry : fs::directory_iterator(log())) fs::remove(entry.path());
  }

 private:
  static void write_program(const fs::path& p, const std::string& mode_var) {
    std::ofstream(p) << "#!/bin/sh\nmode=$" << mode_var << "\n" << FAKE_BODY;
    fs::permissions(p, fs::perms::owner_all);
  }
  quarnel_base::testing::TempDir dir_;
};

inline std::string err_of(const DriverRun& run, std::int64_t id) {
  auto a = run.answer(id);
  if (!a) return "<no answer>";
  return a->contains("err") ? (*a)["err"].get<std::string>() : "<ok " + (*a)["ok"].dump() + ">";
}

inline std::string arg(const std::string& key, const std::string& value) { return Json{{key, value}}.dump(); }

}  // namespace desk_driver
