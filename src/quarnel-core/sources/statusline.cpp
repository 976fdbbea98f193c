/*
 * Turns the lifecycle manager's status-line cache, lines of key=value text, into the snapshot's
 * base object. load finds the cache under the workspace state root, reads it with a byte cap and
 * passes the text and the current Unix time to build; any failure, returned or thrown, becomes an
 * object holding only "error". build parses the text once, turns counters into integers (bad text
 * reads as 0), walks the roster joining a model map and a pid_status string read one byte per
 * role, and appends the fixed groups.
 */
#include "quarnel-core/sources/statusline.hpp"

#include <array>
#include <charconv>
#include <utility>

#include "quarnel-base/agent_file.hpp"
#include "quarnel-base/text.hpp"
#include "quarnel-base/time.hpp"
#include "quarnel-core/roster.hpp"
#include "quarnel-core/sources/error.hpp"
#include "quarnel-workspace-state/workspace_state.hpp"

namespace quarnel_core::sources::statusline {

namespace {

// A display group; build writes each one as a two-element array of the name and its codes, in
// GROUPS order.
struct Group {
  std::string_view name;
  std::initializer_list<std::string_view> codes;
};
const std::array<Group, 5> GROUPS{{
    {"Management", {"CEO", "COO", "CAO", "CQO", "CTO", "CHR"}},
    {"Design", {"B11", "B21", "B22"}},
    {"Execution", {"C11", "C12", "C13"}},
    {"Review", {"C21", "C22"}},
    {"Validation", {"D11", "D21", "D31"}},
}};

// Copied into "header" in this order; a key that is absent or not an integer comes out as 0.
constexpr std::array<std::string_view, 8> HEADER_KEYS{"done", "total", "active", "pct",
                                                      "bcu",  "bto",   "cl",     "cx_u"};
constexpr std::array<std::string_view, 5> QUEUE_KEYS{"qr_pending", "qr_clarify", "gate_blocked", "fix_active",
                                                     "blocked_total"};

// Strips one pair of outer quotes only when both ends are the same quote character and there are
// at least two characters; a lone quote or mismatched ends come back unchanged, and quotes inside
// are kept.
std::string_view unquote(std::string_view v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    return v.substr(1, v.size() - 2);
  }
  return v;
}

// Name (short code or role id) -> model; a later pair for the same name wins.
std::unordered_map<std::string, std::string> parse_model_map(std::string_view text) {
  std::unordered_map<std::string, std::string> out;
  while (true) {
    // With no bar left, substr takes the rest, so the last pair is still parsed before the loop
    // breaks.
    const auto bar = text.find('|');
    const std::string_view pair = quarnel_base::trim(text.substr(0, bar));
    // Empty segments and ones without a colon are skipped; the split is at the first colon, so
    // "B:x:y" maps B to "x:y", and "C:" stores an empty model that still overrides an earlier one.
    if (const auto colon = pair.find(':'); !pair.empty() && colon != std::string_view::npos) {
      out[std::string(quarnel_base::trim(pair.substr(0, colon)))] =
          std::string(quarnel_base::trim(pair.substr(colon + 1)));
    }
    if (bar == std::string_view::npos) break;
    text.remove_prefix(bar + 1);
  }
  return out;
}

}  // namespace

// Splits each line at its first '=', so "eq=a=b" keeps "a=b"; there is no comment syntax, so
// "#c=..." gives key "#c". The value is trimmed before unquoting, so spaces inside quotes survive.
std::unordered_map<std::string, std::string> parse_entries(std::string_view text) {
  std::unordered_map<std::string, std::string> out;
  for (std::string_view line : quarnel_base::split_lines(text)) {
    line = quarnel_base::trim(line);
    if (line.empty()) continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    out[std::string(quarnel_base::trim(line.substr(0, eq)))] =
        std::string(unquote(quarnel_base::trim(line.substr(eq + 1))));
  }
  return out;
}

std::int64_t parse_int(std::string_view value) {
  std::string_view digits = value;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  // Covers empty text and a lone sign; a second sign, as in "+-5", fails the digit check.
  if (digits.empty()) return 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
  }
  // from_chars takes a "-" but not a "+", so the plus is dropped before it looks.
  const std::string_view number = value.front() == '+' ? value.substr(1) : value;
  std::int64_t out = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), out);
  // Values outside the int64 range fail here, so "9223372036854775808" reads as 0.
  if (ec != std::errc() || end != number.data() + number.size()) return 0;
  return out;
}

Json build(std::string_view text, std::int64_t now) {
  const auto entries = parse_entries(text);
  const auto value = [&](std::string_view key) -> std::string_view {
    auto it = entries.find(std::string(key));
    return it == entries.end() ? std::string_view{} : std::string_view(it->second);
  };
  const auto models = parse_model_map(value("model_map"));
  const std::string_view pid_status = value("pid_status");

  const std::int64_t ts = parse_int(value("ts"));
  // A ts below 1 (absent, zero, negative or unparseable) gives -1; a ts ahead of now clamps to 0;
  // ts = now - 100 gives 100.
  const std::int64_t stale = ts < 1 ? -1 : (now - ts < 0 ? 0 : now - ts);
  const std::int64_t uptime = parse_int(value("uptime_sec"));

  // Keys come out in insertion order, and the tests expect exactly this order of the nine keys.
  Json doc = Json::object();
  doc["ts"] = ts;
  doc["stale_seconds"] = stale;
  // Only the exact text 1 after trimming and unquoting counts, so "11" and "true" give false.
  doc["manager_alive"] = value("manager_alive") == "1";
  doc["uptime_sec"] = uptime;
  doc["uptime_fmt"] = roster::format_uptime(uptime);
  Json header = Json::object();
  for (auto k : HEADER_KEYS) header[std::string(k)] = parse_int(value(k));
  doc["header"] = std::move(header);
  Json queue = Json::object();
  for (auto k : QUEUE_KEYS) queue[std::string(k)] = parse_int(value(k));
  doc["queue"] = std::move(queue);

  Json agents = Json::array();
  for (std::size_t i = 0; i < roster::ROSTER.size(); ++i) {
    const auto& role = roster::ROSTER[i];
    std::string model;
    // The short code is tried before the role id, and a short-code entry wins even when its model
    // is empty.
    if (auto it = models.find(std::string(role.short_code)); it != models.end()) {
      model = it->second;
    } else if (auto it2 = models.find(std::string(role.id)); it2 != models.end()) {
      model = it2->second;
    }
    Json a = Json::object();
    a["short"] = role.short_code;
    a["full"] = role.id;
    // pid_status is indexed by roster position; positions past its end, and any byte but '1', mean
    // not alive.
    a["alive"] = i < pid_status.size() && pid_status[i] == '1';
    a["model"] = std::move(model);
    agents.push_back(std::move(a));
  }
  doc["agents"] = std::move(agents);

  Json groups = Json::array();
  for (const auto& g : GROUPS) {
    Json codes = Json::array();
    for (auto c : g.codes) codes.push_back(c);
    groups.push_back(Json::array({g.name, std::move(codes)}));
  }
  doc["groups"] = std::move(groups);
  return doc;
}

Json load(const std::filesystem::path& /*project_dir*/) {
  try {
    auto path = quarnel_workspace_state::workspace_state_path("lifecycle/.statusline-cache");
    if (!path) return error_object("state path resolution failed: " + path.error().message());
    auto text = quarnel_base::read_text_file_or_reason(*path, MAX_FILE_BYTES);
    // Every read failure, whatever its reason, is reported as "cache not found" with the reason in
    // parentheses.
    if (!text)
      return error_object("cache not found: " + quarnel_base::path_display(*path) + " (" + text.error() +
                          ")");
    return build(*text, quarnel_base::now_unix_secs());
  } catch (const std::exception& e) {
    return error_object(std::string("status line failed: ") + e.what());
  }
}

}  // namespace quarnel_core::sources::statusline
