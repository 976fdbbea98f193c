#include "quarnel-core/sources/events.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <simdjson.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quarnel-base/agent_file.hpp"
#include "quarnel-base/num.hpp"
#include "quarnel-base/time.hpp"
#include "quarnel-core/util/simdjson.hpp"
#include "quarnel-workspace-state/workspace_state.hpp"

namespace quarnel_core::sources::events {

namespace {

namespace od = simdjson::ondemand;

constexpr std::size_t PADDING = simdjson::SIMDJSON_PADDING;
// The log is read this much at a time: scan_window reads logs of hundreds of megabytes.
constexpr std::size_t CHUNK_BYTES = std::size_t{1} << 20;
// A line longer than this is far beyond any event; it is passed over rather than held, so one
// line cannot take the memory that reading in chunks keeps bounded.
constexpr std::size_t MAX_LINE_BYTES = std::size_t{16} << 20;

bool is_error_kind(std::string_view kind) {
  return std::find(ERROR_KINDS.begin(), ERROR_KINDS.end(), kind) != ERROR_KINDS.end();
}

// Hands each line from the descriptor's position to the end of the file to visit, without the
// line end (a "\r" before it removed); an unterminated last line counts. Every line handed out
// is followed by at least PADDING readable bytes, which the parsers read past a text's end.
// With drop_first, the bytes up to and including the first line feed are passed over. A read
// error ends the reading, and the line it cut short is not handed out.
template <class Visit>
void for_each_line(int fd, bool drop_first, Visit&& visit) {
  const std::unique_ptr<char[]> chunk(new char[CHUNK_BYTES + PADDING]());
  std::string held;           // the start of a line that goes on in the next chunk
  bool passing = drop_first;  // inside a line that is not handed out
  const auto hand_out_held = [&] {
    held.reserve(held.size() + PADDING);
    visit(std::string_view(held));
    held.clear();
  };
  for (;;) {
    const ssize_t got = ::read(fd, chunk.get(), CHUNK_BYTES);
    if (got < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (got == 0) break;
    const char* p = chunk.get();
    const char* const end = p + got;
    while (p < end) {
      const auto* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
      const std::size_t n = static_cast<std::size_t>((nl ? nl : end) - p);
      if (passing) {
        passing = nl == nullptr;
      } else if (held.size() + n > MAX_LINE_BYTES) {
        std::string().swap(held);
        passing = nl == nullptr;
      } else if (nl && held.empty()) {
        visit(std::string_view(p, n > 0 && p[n - 1] == '\r' ? n - 1 : n));
      } else {
        held.append(p, n);
        if (nl) {
          if (held.back() == '\r') held.pop_back();
          hand_out_held();
        }
      }
      p = nl ? nl + 1 : end;
    }
  }
  if (!passing && !held.empty()) hand_out_held();
}

// A key as it stands in the text holds an escape; such keys are compared only once unescaped.
bool has_escape(const char* raw_key) {
  for (const char* c = raw_key; *c != '"'; ++c) {
    if (*c == '\\') return true;
  }
  return false;
}

struct Event {
  std::int64_t at;
  std::string_view kind;  // valid until the next line is read
};

// Reads the events of lines in two passes. The quick pass (simdjson's on-demand reader) looks
// only for `at` and skips the rest unchecked, so it can rule a line out but never in; a line
// it leaves in is parsed whole, held to the shared depth rule, with the ordered parser's second
// opinion on numbers the fast one will not hold. A line that is not JSON thus never counts,
// while the lines before the window, nearly all of a long log, cost one quick pass each.
class EventReader {
 public:
  // The depth rule every reader of outside JSON applies; the parser keeps it as it grows.
  EventReader()
      : ready_(full_.allocate(std::size_t{64} << 10, quarnel_base::JSON_DEPTH_LIMIT) == simdjson::SUCCESS) {}

  // The event on the line when the line is one and is dated at or after `from`. The line must
  // be followed by PADDING readable bytes.
  std::optional<Event> read(std::string_view line, std::int64_t from) {
    if (!ready_ || !may_count(line, from)) return std::nullopt;
    return read_whole(line, from);
  }

 private:
  // False only when the line cannot be an event dated at or after `from`.
  bool may_count(std::string_view line, std::int64_t from) {
    od::document doc;
    if (quick_.iterate(simdjson::padded_string_view(line.data(), line.size(), line.size() + PADDING))
            .get(doc))
      return false;
    od::object obj;
    if (doc.get_object().get(obj)) return false;
    std::optional<std::string_view> at;
    for (auto member : obj) {
      od::field field;
      if (std::move(member).get(field)) return false;
      const char* key = field.key().raw();
      if (has_escape(key)) return true;
      if (key[0] != 'a' || key[1] != 't' || key[2] != '"') continue;
      // A repeated key: the last one holds, as in a parsed document.
      od::json_type type;
      if (field.value().type().get(type)) return false;
      if (type != od::json_type::string) {
        at.reset();
        continue;
      }
      std::string_view text;
      if (field.value().get_string().get(text)) return false;
      at = text;
    }
    if (!at) return false;
    const auto ts = quarnel_base::rfc3339_to_unix(*at);
    return ts && *ts >= from;
  }

  std::optional<Event> read_whole(std::string_view line, std::int64_t from) {
    std::optional<std::string_view> at;
    std::string_view kind = "?";
    simdjson::dom::element doc;
    const auto err = full_.parse(line.data(), line.size(), false).get(doc);
    if (err == simdjson::SUCCESS) {
      simdjson::dom::object obj;
      if (doc.get_object().get(obj)) return std::nullopt;
      for (const simdjson::dom::key_value_pair member : obj) {
        std::string_view text;
        const bool is_text = member.value.get_string().get(text) == simdjson::SUCCESS;
        if (member.key == "at") {
          at = is_text ? std::optional(text) : std::nullopt;
        } else if (member.key == "kind") {
          kind = is_text ? text : "?";
        }
      }
    } else {
      if (!util::simdjson_may_be_json(err)) return std::nullopt;
      second_ = quarnel_base::parse_json(line);
      if (!second_ || !second_->is_object()) return std::nullopt;
      if (const std::string* s = quarnel_base::get_str(*second_, "at")) at = *s;
      if (const std::string* s = quarnel_base::get_str(*second_, "kind")) kind = *s;
    }
    if (!at) return std::nullopt;
    const auto ts = quarnel_base::rfc3339_to_unix(*at);
    if (!ts || *ts < from) return std::nullopt;
    return Event{*ts, kind};
  }

  od::parser quick_;
  simdjson::dom::parser full_;
  bool ready_;
  std::optional<Json> second_;  // holds the kind's text of a line read by the second opinion
};

struct Hash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Events per kind, in the order the kinds were first met.
class Tally {
 public:
  void add(std::string_view kind) {
    auto it = index_.find(kind);
    if (it == index_.end()) {
      it = index_.emplace(std::string(kind), counts_.size()).first;
      counts_.emplace_back(std::string(kind), 0);
    }
    ++counts_[it->second].second;
  }

  // At most n kind entries, by count descending, then by kind in byte order.
  Json top(std::size_t n) const {
    std::vector<const std::pair<std::string, std::int64_t>*> order;
    order.reserve(counts_.size());
    for (const auto& c : counts_) order.push_back(&c);
    const std::size_t shown = std::min(n, order.size());
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(shown), order.end(),
                      [](const auto* a, const auto* b) {
                        return a->second != b->second ? a->second > b->second : a->first < b->first;
                      });
    Json out = Json::array();
    for (std::size_t i = 0; i < shown; ++i) {
      Json entry = Json::object();
      entry["kind"] = order[i]->first;
      entry["n"] = order[i]->second;
      out.push_back(std::move(entry));
    }
    return out;
  }

  Json by_kind() const {
    Json out = Json::object();
    for (const auto& [kind, n] : counts_) out[kind] = n;
    return out;
  }

 private:
  std::vector<std::pair<std::string, std::int64_t>> counts_;
  std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> index_;
};

// Events per minute, to one decimal.
double per_minute(std::int64_t events, int minutes) {
  return quarnel_base::round_to(static_cast<double>(events) / minutes, 1);
}

std::optional<std::filesystem::path> log_path() {
  auto p = quarnel_workspace_state::workspace_state_path("bus/events.jsonl");
  if (!p) return std::nullopt;
  return std::move(p).value();
}

}  // namespace

Json zero_shape() {
  Json out = Json::object();
  out["per_min_1h"] = 0;
  out["per_min_30m"] = 0;
  out["errors_1h"] = 0;
  out["total_1h"] = 0;
  out["top_kinds_1h"] = Json::array();
  out["top_error_kinds_1h"] = Json::array();
  return out;
}

Json empty_window(std::int64_t since_ts) {
  Json out = Json::object();
  out["since_ts"] = since_ts;
  out["total"] = 0;
  out["errors"] = 0;
  out["by_kind"] = Json::object();
  out["top_kinds"] = Json::array();
  return out;
}

Json scan_file(const std::filesystem::path& log, std::int64_t now) {
  struct stat st {};
  auto fd = quarnel_base::open_agent_file_at(AT_FDCWD, log.c_str(), true, &st);
  if (!fd) return zero_shape();
  const auto length = static_cast<std::uint64_t>(st.st_size);
  // The line the cut falls into is dropped even when the cut falls at its start: nothing
  // tells the two apart without reading the byte before.
  const bool cut = length > TAIL_BYTES;
  if (cut && ::lseek(fd->get(), static_cast<off_t>(length - TAIL_BYTES), SEEK_SET) < 0) return zero_shape();

  const std::int64_t hour = quarnel_base::sat_sub(now, 3600);
  const std::int64_t half_hour = quarnel_base::sat_sub(now, 1800);
  std::int64_t total = 0, half_hour_total = 0, errors = 0;
  Tally kinds, error_kinds;
  EventReader reader;
  for_each_line(fd->get(), cut, [&](std::string_view line) {
    const auto event = reader.read(line, hour);
    if (!event) return;
    ++total;
    kinds.add(event->kind);
    if (is_error_kind(event->kind)) {
      ++errors;
      error_kinds.add(event->kind);
    }
    if (event->at >= half_hour) ++half_hour_total;
  });

  Json out = Json::object();
  out["per_min_1h"] = per_minute(total, 60);
  out["per_min_30m"] = per_minute(half_hour_total, 30);
  out["errors_1h"] = errors;
  out["total_1h"] = total;
  out["top_kinds_1h"] = kinds.top(5);
  out["top_error_kinds_1h"] = error_kinds.top(3);
  return out;
}

Json scan_window_file(const std::filesystem::path& log, std::int64_t since_ts) {
  auto fd = quarnel_base::open_agent_file(log);
  if (!fd) return empty_window(since_ts);
  std::int64_t total = 0, errors = 0;
  Tally kinds;
  EventReader reader;
  for_each_line(fd->get(), false, [&](std::string_view line) {
    const auto event = reader.read(line, since_ts);
    if (!event) return;
    ++total;
    kinds.add(event->kind);
    if (is_error_kind(event->kind)) ++errors;
  });

  Json out = Json::object();
  out["since_ts"] = since_ts;
  out["total"] = total;
  out["errors"] = errors;
  out["by_kind"] = kinds.by_kind();
  out["top_kinds"] = kinds.top(5);
  return out;
}

Json scan(const std::filesystem::path& /*project_dir*/) {
  try {
    const auto log = log_path();
    if (!log) return zero_shape();
    return scan_file(*log, quarnel_base::now_unix_secs());
  } catch (...) {
    return zero_shape();
  }
}

Json scan_window(std::int64_t since_ts) {
  try {
    const auto log = log_path();
    if (!log) return empty_window(since_ts);
    return scan_window_file(*log, since_ts);
  } catch (...) {
    return empty_window(since_ts);
  }
}

}  // namespace quarnel_core::sources::events
