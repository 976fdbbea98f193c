#pragma once
// Runs desk-driver as a child process and reads back what it printed; shared by the suites
// that drive the real back end.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.hpp"
#include "quarnel-base/json.hpp"
#include "quarnel-base/text.hpp"

namespace desk_driver_test {

namespace fs = std::filesystem;
using quarnel_base::Json;
using Env = std::map<std::string, std::optional<std::string>>;

struct DriverRun {
  int status = -1;  // exit status, or -signal
  std::vector<Json> lines;
  std::string out, err;

  // The answer to call `id`, as printed.
  std::optional<Json> answer(std::int64_t id) const {
    for (const auto& l : lines) {
      if (l.contains("id") && l["id"] == id) return l;
    }
    return std::nullopt;
  }
  std::vector<Json> events(const std::string& name) const {
    std::vector<Json> out;
    for (const auto& l : lines) {
      if (l.contains("event") && l["event"] == name) out.push_back(l["payload"]);
    }
    return out;
  }
};

// Runs desk-driver with `input` on standard input (closed after it), the environment changed
// by `env` (a nullopt value unsets), in `cwd`. A driver still running after a minute is killed.
inline DriverRun drive(const std::string& input, const Env& env = {}, const fs::path& cwd = {}) {
  quarnel_platform::process::Spec spec;
  spec.argv = {DESK_DRIVER_BIN};
  // Tests decide the state root themselves.
  spec.env.emplace_back("QUARNEL_STATE_ROOT_OVERRIDE", std::nullopt);
  spec.env.insert(spec.env.end(), env.begin(), env.end());
  spec.cwd = cwd;
  spec.input = input;
  spec.time_limit = std::chrono::seconds(60);
  DriverRun run;
  auto r = quarnel_platform::process::run(spec);
  if (!r) {
    run.err = "spawn failed: " + r.error();
    return run;
  }
  run.status = r->exit_code ? *r->exit_code : -r->signal;
  run.out = std::move(r->out);
  run.err = std::move(r->err);
  for (auto line : quarnel_base::split_lines(run.out)) {
    auto j = quarnel_base::parse_json(line);
    run.lines.push_back(j ? *j : Json{{"unparsed", std::string(line)}});
  }
  return run;
}

inline std::string call(std::int64_t id, const std::string& cmd, const std::string& args = "{}") {
  return "{\"id\":" + std::to_string(id) + ",\"cmd\":" + Json(cmd).dump() + ",\"args\":" + args + "}\n";
}

// A temporary workspace state root for the driver and the programs run after it.
inline Env state_root_env(const fs::path& root) {
  return {{"QUARNEL_STATE_ROOT_OVERRIDE", root.string()}, {"QUARNEL_TEST_ALLOW_TMPDIR", "1"}};
}

}  // namespace desk_driver_test
