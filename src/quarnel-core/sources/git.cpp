#include "quarnel-core/sources/git.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/process.hpp"
#include "quarnel-base/text.hpp"

namespace quarnel_core::sources::git {

namespace {

constexpr std::size_t LAST_COMMIT_CHARS = 140;

using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Settings given through the environment outrank every configuration file. They are added
// after any the caller's environment already gives this way, which keep their meaning.
EnvChanges config_overrides() {
  static constexpr std::pair<std::string_view, std::string_view> OVERRIDES[] = {
      {"log.showSignature", "false"}, {"core.fsmonitor", "false"}};
  std::size_t base = 0;
  if (const char* count = std::getenv("GIT_CONFIG_COUNT")) {
    const std::string_view text = count;
    std::size_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec == std::errc() && end == text.data() + text.size()) base = n;
  }
  EnvChanges env;
  for (std::size_t i = 0; i < std::size(OVERRIDES); ++i) {
    const std::string n = std::to_string(base + i);
    env.emplace_back("GIT_CONFIG_KEY_" + n, std::string(OVERRIDES[i].first));
    env.emplace_back("GIT_CONFIG_VALUE_" + n, std::string(OVERRIDES[i].second));
  }
  env.emplace_back("GIT_CONFIG_COUNT", std::to_string(base + std::size(OVERRIDES)));
  return env;
}

std::int64_t line_count(std::string_view trimmed) {
  if (trimmed.empty()) return 0;
  return static_cast<std::int64_t>(std::count(trimmed.begin(), trimmed.end(), '\n')) + 1;
}

}  // namespace

std::string run(const std::filesystem::path& project_dir, const std::vector<std::string>& args,
                std::chrono::milliseconds time_limit) {
  quarnel_platform::process::Spec spec;
  spec.argv.reserve(args.size() + 1);
  spec.argv.push_back("git");
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.cwd = project_dir;
  spec.env = config_overrides();
  spec.time_limit = time_limit;
  const auto out = quarnel_platform::process::run(spec);
  if (!out || out->timed_out || out->exit_code != 0) return "";
  return std::string(quarnel_base::trim(quarnel_base::lossy_utf8(out->out)));
}

Json info(const std::filesystem::path& project_dir) { return info_within(project_dir, TIME_LIMIT); }

Json info_within(const std::filesystem::path& project_dir, std::chrono::milliseconds time_limit) {
  const auto deadline = std::chrono::steady_clock::now() + time_limit;
  auto run_in_time = [&](const std::vector<std::string>& args) -> std::string {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "";
    return run(project_dir, args, left);
  };
  std::string branch = run_in_time({"branch", "--show-current"});
  const std::int64_t commits = line_count(run_in_time({"log", "--since=8 hours ago", "--oneline"}));
  const std::string last = run_in_time({"log", "-1", "--format=%ar \u00b7 %s"});
  Json out = Json::object();
  out["branch"] = branch.empty() ? std::string("unknown") : std::move(branch);
  out["commits_8h"] = commits;
  out["last_commit"] = std::string(quarnel_base::take_chars(last, LAST_COMMIT_CHARS));
  return out;
}

}  // namespace quarnel_core::sources::git
