/*
 * Builds the backend-health strip, one row for each backend in a fixed list. A row's state comes
 * from the first source that applies: the project's routing policy, then an API-key probe result
 * from the bridge, then recent token activity in a snapshot, else unknown. read_policy and
 * run_probe gather the inputs, compute_health merges them, and health_answer wraps the rows with
 * any probe error. Names from every source are matched case-insensitively by prefix, so variant
 * spellings land on the same row.
 */
#include "desk/src/backend_health/backend_health.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "desk/src/commands/spawn_policy.hpp"
#include "platform/process.hpp"
#include "quarnel-base/agent_file.hpp"
#include "quarnel-base/text.hpp"
#include "quarnel-core/sources/backend_policy.hpp"

namespace quarnel_desk::backend_health {

namespace process = quarnel_platform::process;
using quarnel_base::Json;
namespace spawn_policy = quarnel_desk::commands::spawn_policy;

namespace {

// One row per backend, always in this order.
constexpr std::array<std::string_view, 6> HEALTH_BACKENDS{"claude", "codex", "minimax",
                                                          "glm",    "kimi",  "deepseek"};

// Looked up on the lowered text's start; "moonshot" is the maker of kimi.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> NAME_PREFIXES{{
    {"claude", "claude"},
    {"codex", "codex"},
    {"minimax", "minimax"},
    {"glm", "glm"},
    {"kimi", "kimi"},
    {"moonshot", "kimi"},
    {"deepseek", "deepseek"},
}};

// Only ASCII letters change, so the bytes of multi-byte UTF-8 characters pass through untouched.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool is_object_with(const Json& v, std::string_view key) { return v.is_object() && v.contains(key); }

std::string text_or_empty(const Json& obj, std::string_view key) {
  const std::string* s = quarnel_base::get_str(obj, key);
  return s ? *s : std::string();
}

// probed is true only for rows whose source is the API probe.
Json row(std::string_view backend, HealthState state, std::string detail, std::string_view source) {
  Json r = Json::object();
  r["backend"] = backend;
  r["state"] = state_text(state);
  r["detail"] = std::move(detail);
  r["source"] = source;
  r["probed"] = source == "api-probe";
  return r;
}

// Joins the parts as "status: snippet", then strips trailing ": " pairs. Status "OK" with no
// snippet gives "OK: " and then "OK"; with both missing, ": " becomes empty text.
std::string probe_detail(const Json& probe) {
  std::string detail =
      text_or_empty(probe, "status") + ": " + text_or_empty(probe, "provider_response_snippet");
  while (detail.size() >= 2 && detail.compare(detail.size() - 2, 2, ": ") == 0)
    detail.resize(detail.size() - 2);
  return detail;
}

// The first object of the probe list whose key_name canonicalises to `backend`.
const Json* probe_for(const Json& probes, std::string_view backend) {
  // Anything but an array gives nullptr. Entries without a text key_name are skipped, and the
  // first match wins.
  if (!probes.is_array()) return nullptr;
  for (const Json& probe : probes) {
    const std::string* key = quarnel_base::get_str(probe, "key_name");
    if (key && canon_backend(*key) == backend) return &probe;
  }
  return nullptr;
}

// Any number above 0 in the snapshot's extended.tokens_8h windows of `backend`.
bool has_recent_activity(const Json& snapshot, std::string_view backend) {
  const Json* extended = quarnel_base::find(snapshot, "extended");
  const Json* windows = extended ? quarnel_base::find(*extended, "tokens_8h") : nullptr;
  if (!windows || !windows->is_object()) return false;
  for (auto it = windows->begin(); it != windows->end(); ++it) {
    // Window keys are canonicalised, so several spellings of one backend all count; windows that
    // are not objects are ignored.
    if (canon_backend(it.key()) != backend || !it.value().is_object()) continue;
    for (const Json& v : it.value()) {
      if (v.is_number() && v.get<double>() > 0) return true;
    }
  }
  return false;
}

}  // namespace

// Unknown, and any value outside the listed cases, falls through to "unknown".
std::string_view state_text(HealthState state) {
  switch (state) {
    case HealthState::Healthy:
      return "healthy";
    case HealthState::Degraded:
      return "degraded";
    case HealthState::Unreachable:
      return "unreachable";
    case HealthState::DisabledByPolicy:
      return "disabled_by_policy";
    case HealthState::Unknown:
      break;
  }
  return "unknown";
}

// When the file cannot be read or parsed, the result is an empty object, which compute_health
// treats as no policy present.
Json read_policy(const std::filesystem::path& project_dir) {
  auto text = quarnel_base::read_text_file(project_dir / ".quarnel" / "backend-policy.json",
                                           quarnel_core::sources::backend_policy::MAX_FILE_BYTES);
  if (!text) return Json::object();
  auto doc = quarnel_base::parse_json(*text);
  if (!doc) return Json::object();
  return std::move(*doc);
}

// Trims and lowers the name, then takes the first table prefix it starts with, in table order.
// Names starting with no prefix give nullopt.
std::optional<std::string_view> canon_backend(std::string_view name) {
  const std::string lowered = ascii_lower(quarnel_base::trim(name));
  for (const auto& [prefix, backend] : NAME_PREFIXES) {
    if (lowered.rfind(prefix, 0) == 0) return backend;
  }
  return std::nullopt;
}

// Collects canonical backends from default_backend and then from the keys of default_models.
// Duplicates and unrecognised names are dropped, and the first-seen order is kept.
std::vector<std::string_view> active_backends(const Json& policy) {
  std::vector<std::string_view> out;
  auto add = [&out](std::string_view name) {
    auto backend = canon_backend(name);
    if (backend && std::find(out.begin(), out.end(), *backend) == out.end()) out.push_back(*backend);
  };
  if (const std::string* name = quarnel_base::get_str(policy, "default_backend")) add(*name);
  if (const Json* models = quarnel_base::find(policy, "default_models"); models && models->is_object()) {
    for (auto it = models->begin(); it != models->end(); ++it) add(it.key());
  }
  return out;
}

// Case and surrounding space are ignored; any status not listed here maps to Unknown.
HealthState map_probe_status(std::string_view status) {
  const std::string s = ascii_upper(quarnel_base::trim(status));
  if (s == "OK") return HealthState::Healthy;
  if (s == "DEGRADED") return HealthState::Degraded;
  if (s == "STALE" || s == "INVALID" || s == "MISSING") return HealthState::Unreachable;
  return HealthState::Unknown;
}

Json compute_health(const Json& policy, const Json& probes, const Json& snapshot) {
  // A policy counts as present only when it is an object holding either key. Any backend it does
  // not name is then disabled, whatever the probes or activity say.
  const bool policy_present =
      is_object_with(policy, "default_models") || is_object_with(policy, "default_backend");
  const std::vector<std::string_view> active = active_backends(policy);
  Json rows = Json::array();
  for (std::string_view backend : HEALTH_BACKENDS) {
    if (policy_present && std::find(active.begin(), active.end(), backend) == active.end()) {
      rows.push_back(row(backend, HealthState::DisabledByPolicy,
                         backend == "deepseek"
                             ? "target-only policy; not in runtime routing set"
                             : "cheap-only routing: not in active set (default_backend / default_models)",
                         "policy"));
    } else if (const Json* probe = probe_for(probes, backend)) {
      rows.push_back(
          row(backend, map_probe_status(text_or_empty(*probe, "status")), probe_detail(*probe), "api-probe"));
    } else if (has_recent_activity(snapshot, backend)) {
      rows.push_back(row(backend, HealthState::Healthy, "recent token activity in last 8h", "activity"));
    } else {
      rows.push_back(
          row(backend, HealthState::Unknown, "no API-key probe and no recent activity signal", "none"));
    }
  }
  return rows;
}

// Runs the bridge's key probe in the project directory under a time limit. It returns the parsed
// array, an error text, or both. A spawn failure or timeout returns no probes.
ProbeRun run_probe(const quarnel_core::CoreConfig& config, std::chrono::milliseconds time_limit) {
  ProbeRun out;
  process::Spec spec;
  spec.argv = {config.bridge_bin.native(), "probe-api-keys", "--json"};
  spec.cwd = config.project_dir;
  // Not the one a shell the window was started from may have left: the keys are this project's.
  spec.env = {{"PROJECT_ROOT", config.project_dir.string()}};
  spec.time_limit = time_limit;
  auto run = process::run(spec);
  if (!run) {
    out.error = "probe-api-keys spawn failed: " + run.error();
    return out;
  }
  if (run->timed_out) {
    // Whole seconds print as seconds and other values as milliseconds: 30000 gives "30 s", 2500
    // gives "2500 ms".
    const auto ms = time_limit.count();
    out.error = "probe-api-keys timed out after " +
                (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms");
    return out;
  }
  auto parsed = quarnel_base::parse_json_or_error(run->out);
  const bool is_array = parsed && parsed->is_array();
  // A nonzero exit with a non-empty array keeps the probes and sets no error; an error is set only
  // when the list is empty or missing.
  if (is_array) out.probes = std::move(*parsed);
  if (out.probes.empty() && run->exit_code != 0) {
    // An absent exit code is shown as -1.
    out.error = "probe-api-keys exited " + std::to_string(run->exit_code.value_or(-1)) + ": " +
                spawn_policy::output_text(run->err);
  } else if (!is_array) {
    // A bridge that says it succeeded but printed no list must not pass for one that found no
    // keys: the strip would show every backend as merely unprobed.
    out.error =
        "probe-api-keys printed no JSON array: " +
        (parsed ? std::string("got ") + parsed->type_name() : quarnel_base::lossy_utf8(parsed.error()));
  }
  return out;
}

Json health_answer(const Json& policy, const ProbeRun& probe, const Json& snapshot) {
  Json answer = Json::object();
  answer["backends"] = compute_health(policy, probe.probes, snapshot);
  // probeError is JSON null when the probe run reported no error.
  answer["probeError"] = probe.error ? Json(*probe.error) : Json(nullptr);
  return answer;
}

}  // namespace quarnel_desk::backend_health
