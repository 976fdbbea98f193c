#include "quarnel-core/sources/bridge.hpp"

#include <sys/stat.h>

#include <string_view>

#include "platform/process.hpp"
#include "quarnel-base/text.hpp"
#include "quarnel-core/sources/error.hpp"

namespace quarnel_core::sources::bridge {

namespace {

// How the last part of a failed bridge's standard error is kept, in characters.
constexpr std::size_t STDERR_TAIL_CHARS = 200;

}  // namespace

std::string tail_chars(std::string_view text, std::size_t n) {
  const std::string decoded = quarnel_base::lossy_utf8(text);
  std::size_t start = decoded.size();
  for (std::size_t seen = 0; start > 0 && seen < n;) {
    --start;
    // A character starts at every byte that is not a continuation byte.
    if ((static_cast<unsigned char>(decoded[start]) & 0xC0) != 0x80) ++seen;
  }
  return decoded.substr(start);
}

Json run_report(const quarnel_core::CoreConfig& config, const Report& report) {
  const std::filesystem::path& bridge_bin = config.bridge_bin;
  struct stat st {};
  if (::stat(bridge_bin.c_str(), &st) != 0)
    return error_object("quarnel-bridge not found at " + bridge_bin.string());

  quarnel_platform::process::Spec spec;
  // A bare file name would be looked up on PATH; the file that was found here is the one to start.
  const std::string program = bridge_bin.string();
  spec.argv.push_back(program.find('/') == std::string::npos ? "./" + program : program);
  spec.argv.insert(spec.argv.end(), report.args.begin(), report.args.end());
  // Not one that the shell the window was started from may have left: every report is of this
  // project, also where the arguments name it too.
  spec.env = {{"PROJECT_ROOT", config.project_dir.string()}};
  spec.time_limit = report.time_limit;

  auto run = quarnel_platform::process::run(spec);
  if (!run) return error_object(run.error());
  const auto& out = *run;
  if (out.timed_out) return error_object("timeout");
  if (out.exit_code != 0) {
    Json e = Json::object();
    e["error"] = out.exit_code ? "rc=Some(" + std::to_string(*out.exit_code) + ")" : std::string("rc=None");
    e["stderr"] = tail_chars(out.err, STDERR_TAIL_CHARS);
    return e;
  }
  auto parsed = quarnel_base::parse_json_or_error(out.out);
  if (!parsed) return error_object("parse: " + parsed.error());
  return std::move(*parsed);
}

Json probe(std::shared_ptr<const quarnel_core::CoreConfig> config) {
  return probe_within(std::move(config), QUOTA_TIME_LIMIT);
}

Json probe_within(std::shared_ptr<const quarnel_core::CoreConfig> config,
                  std::chrono::milliseconds time_limit) {
  const Report report{{"quota-balance", "--project-dir", config->project_dir.string(), "--status"},
                      time_limit};
  return run_report(*config, report);
}

}  // namespace quarnel_core::sources::bridge
