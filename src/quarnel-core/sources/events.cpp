#include "quarnel-core/sources/events.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <simdjson.h>
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quarnel-base/agent_file.hpp"
#include "quarnel-base/line_reader.hpp"
#include "quarnel-base/num.hpp"
#include "quarnel-base/time.hpp"
#include "quarnel-base/warn.hpp"
#include "quarnel-core/util/file_key.hpp"
#include "quarnel-core/util/simdjson.hpp"
#include "quarnel-workspace-state/workspace_state.hpp"

namespace quarnel_core::sources::events {

namespace {

namespace od = simdjson::ondemand;

// Event kinds counted as errors, compared exactly.
constexpr std::array<std::string_view, 6> ERROR_KINDS{"gate_failed",         "patrol_alert",
                                                      "plan_gate_reject",    "daemon_respawn_triggered",
                                                      "agent_spawn_blocked", "stuck_resolved_auto"};

constexpr std::size_t PADDING = simdjson::SIMDJSON_PADDING;

bool is_error_kind(std::string_view kind) {
  return std::find(ERROR_KINDS.begin(), ERROR_KINDS.end(), kind) != ERROR_KINDS.end();
}

// Hands the lines of the log `length` bytes long from `from` on to block (each run of whole
// lines that one chunk holds, every line with its line feed) and line (any other line, without
// its line end), each followed by at least PADDING readable bytes, which the parsers read past
// a text's end. A line longer than the shared cap is passed over; an unterminated last line
// counts. With drop_first, the bytes up to and including the first line feed are passed over.
// A read error ends the reading, and the line it cut short is not handed out.
template <class Block, class Line>
void for_each_line(int fd, std::uint64_t from, bool drop_first, std::uint64_t length, Block&& block,
                   Line&& line) {
  quarnel_base::LineReader lines(
      {quarnel_base::LineReader::CHUNK_BYTES, quarnel_base::LineReader::MAX_LINE_BYTES, PADDING});
  lines.restart(from, drop_first);
  quarnel_base::LineReader::Sinks sinks;
  sinks.lines = block;
  sinks.line = line;
  if (lines.read(fd, length, sinks) == quarnel_base::LineReader::Step::Done) lines.finish(sinks);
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
  std::string_view kind;  // valid until the next line or block is read
};

// The `at` and `kind` texts of a parsed line; a repeated key holds its last value, as in a
// parsed document. False when the line is no object.
bool read_fields(simdjson::dom::element doc, std::optional<std::string_view>& at, std::string_view& kind) {
  simdjson::dom::object obj;
  if (doc.get_object().get(obj)) return false;
  for (const simdjson::dom::key_value_pair member : obj) {
    std::string_view text;
    if (member.key == "at") {
      at = member.value.get_string().get(text) == simdjson::SUCCESS ? std::optional(text) : std::nullopt;
    } else if (member.key == "kind") {
      kind = member.value.get_string().get(text) == simdjson::SUCCESS ? text : "?";
    }
  }
  return true;
}

// Event times as whole seconds. A log holds hundreds of events a second, written in order, so
// a time that differs from the one before only in the digits of its fraction (which are
// dropped) is that one's second again.
class EventTimes {
 public:
  // The time of an event dated at or after `from`.
  std::optional<std::int64_t> from(std::optional<std::string_view> at, std::int64_t from) {
    if (!at) return std::nullopt;
    const auto ts = same_second(*at) ? last_ : remember(*at);
    if (!ts || *ts < from) return std::nullopt;
    return ts;
  }

 private:
  static constexpr std::size_t FRACTION_START = 20;  // where a fraction's digits start in the text

  bool same_second(std::string_view at) const {
    if (!last_ || fraction_end_ == 0 || at.size() != text_.size()) return false;
    if (std::string_view(at.data(), FRACTION_START) != std::string_view(text_.data(), FRACTION_START))
      return false;
    for (std::size_t i = FRACTION_START; i < fraction_end_; ++i) {
      if (at[i] < '0' || at[i] > '9') return false;
    }
    return std::memcmp(at.data() + fraction_end_, text_.data() + fraction_end_, at.size() - fraction_end_) ==
           0;
  }

  std::optional<std::int64_t> remember(std::string_view at) {
    last_ = quarnel_base::rfc3339_to_unix(at);
    text_.assign(at);
    fraction_end_ = 0;
    if (last_ && at.size() > FRACTION_START && at[FRACTION_START - 1] == '.') {
      fraction_end_ = FRACTION_START;
      while (fraction_end_ < at.size() && at[fraction_end_] >= '0' && at[fraction_end_] <= '9')
        ++fraction_end_;
    }
    return last_;
  }

  std::optional<std::int64_t> last_;
  std::string text_;              // the last time read in full
  std::size_t fraction_end_ = 0;  // where its fraction ends; 0 when it has none
};

// Reads the events of lines, one at a time or a run of whole lines at once.
//
// A line alone goes through two passes. The quick pass (simdjson's on-demand reader) looks only
// for `at` and skips the rest unchecked, so it can rule a line out but never in; a line it
// leaves in is parsed whole, held to the shared depth rule, with the ordered parser's second
// opinion on numbers the fast one will not hold. A line that is not JSON thus never counts.
//
// A run of lines is parsed whole as a stream of documents in one go, which saves the quick pass
// and the cost of starting a parse per line; nearly every line of a log is read this way. The
// stream knows no lines, so its answer is taken only when it plainly agrees with a reading line
// by line: every document an object, each on a line of its own with no line feed inside it,
// nothing left over, no error. Anything else (a line that is not JSON, a number the fast parser
// will not hold, a document over several lines, two on one line) sends the run's lines through
// the reading one by one, which decides alone.
class EventReader {
 public:
  // The depth rule every reader of outside JSON applies; the parsers keep it as they grow.
  EventReader()
      : ready_(full_.allocate(std::size_t{64} << 10, quarnel_base::JSON_DEPTH_LIMIT) == simdjson::SUCCESS &&
               stream_.allocate(RUN_BYTES, quarnel_base::JSON_DEPTH_LIMIT) == simdjson::SUCCESS) {}

  // The event on the line when the line is one and is dated at or after `from`. The line must
  // be followed by PADDING readable bytes.
  std::optional<Event> read(std::string_view line, std::int64_t from) {
    if (!ready_ || !may_count(line, from)) return std::nullopt;
    return read_whole(line, from);
  }

  // Hands emit each event dated at or after `from` on the lines of `lines`, whole lines each
  // ending in a line feed, in their order. They must be followed by PADDING readable bytes.
  template <class Emit>
  void read_lines(std::string_view lines, std::int64_t from, Emit&& emit) {
    while (!lines.empty()) {
      // Runs of about RUN_BYTES keep the stream parser small; a longer line is a run alone.
      std::size_t n = lines.size();
      if (n > RUN_BYTES) {
        const auto cut = lines.rfind('\n', RUN_BYTES - 1);
        n = cut == std::string_view::npos ? lines.find('\n') + 1 : cut + 1;
      }
      read_run(lines.substr(0, n), from, emit);
      lines.remove_prefix(n);
    }
  }

 private:
  static constexpr std::size_t RUN_BYTES = std::size_t{128} << 10;

  template <class Emit>
  void read_run(std::string_view run, std::int64_t from, Emit&& emit) {
    if (ready_ && read_stream(run, from)) {
      for (const auto& [at, offset, size] : found_)
        emit(Event{at, std::string_view(kinds_).substr(offset, size)});
      return;
    }
    while (!run.empty()) {
      const std::size_t nl = run.find('\n');
      std::size_t n = nl;
      if (n > 0 && run[n - 1] == '\r') --n;
      if (const auto event = read(run.substr(0, n), from)) emit(*event);
      run.remove_prefix(nl + 1);
    }
  }

  // The run's events into found_ when the stream's reading of it is plainly the same as a
  // reading line by line; false otherwise.
  bool read_stream(std::string_view run, std::int64_t from) {
    found_.clear();
    kinds_.clear();
    simdjson::dom::document_stream docs;
    if (stream_.parse_many(run.data(), run.size(), std::max(run.size(), RUN_BYTES)).get(docs)) return false;
    std::size_t line_start = 0;  // where the line of the next document starts, at the earliest
    for (auto it = docs.begin(); it != docs.end(); ++it) {
      simdjson::dom::element doc;
      if ((*it).get(doc) || !doc.is_object()) return false;
      // Only blanks stand between two documents (anything else would start one), so a document
      // has its line to itself when it starts after the line feed that ends the one before and
      // ends before the next line feed.
      const std::size_t start = it.current_index();
      if (start < line_start || start >= run.size()) return false;
      const std::size_t nl = run.find('\n', start);
      if (nl == std::string_view::npos || start + it.source().size() > nl) return false;
      line_start = nl + 1;
      std::optional<std::string_view> at;
      std::string_view kind = "?";
      if (!read_fields(doc, at, kind)) return false;
      if (const auto ts = times_.from(at, from)) {
        found_.push_back({*ts, kinds_.size(), kind.size()});
        kinds_.append(kind);
      }
    }
    return docs.truncated_bytes() == 0;
  }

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
    return times_.from(at, from).has_value();
  }

  std::optional<Event> read_whole(std::string_view line, std::int64_t from) {
    std::optional<std::string_view> at;
    std::string_view kind = "?";
    simdjson::dom::element doc;
    const auto err = full_.parse(line.data(), line.size(), false).get(doc);
    if (err == simdjson::SUCCESS) {
      if (!read_fields(doc, at, kind)) return std::nullopt;
    } else {
      if (!util::simdjson_may_be_json(err)) return std::nullopt;
      second_ = quarnel_base::parse_json(line);
      if (!second_ || !second_->is_object()) return std::nullopt;
      if (const std::string* s = quarnel_base::get_str(*second_, "at")) at = *s;
      if (const std::string* s = quarnel_base::get_str(*second_, "kind")) kind = *s;
    }
    const auto ts = times_.from(at, from);
    if (!ts) return std::nullopt;
    return Event{*ts, kind};
  }

  struct Found {
    std::int64_t at;
    std::size_t kind_offset, kind_size;  // in kinds_
  };

  EventTimes times_;
  od::parser quick_;
  simdjson::dom::parser full_;
  simdjson::dom::parser stream_;
  bool ready_;
  std::optional<Json> second_;  // holds the kind's text of a line read by the second opinion
  std::vector<Found> found_;    // the events of the run the stream read
  std::string kinds_;           // their kinds, end to end
};

// Kinds are short and counted once per event: up to sixteen bytes are mixed from two loads that
// cover them all, longer ones go to the standard hash.
std::uint64_t kind_hash(std::string_view s) {
  const std::size_t n = s.size();
  if (n > 16) return std::hash<std::string_view>{}(s);
  std::uint64_t a = 0, b = 0;
  if (n >= 8) {
    std::memcpy(&a, s.data(), 8);
    std::memcpy(&b, s.data() + n - 8, 8);
  } else {
    std::memcpy(&a, s.data(), n);
  }
  const std::uint64_t h = (a ^ (b * 0x9E3779B97F4A7C15u) ^ n) * 0xFF51AFD7ED558CCDu;
  return h ^ (h >> 32);
}

// Kinds by a number of their own, in the order they were first met.
class KindIndex {
 public:
  // The kind's number; a kind not met before takes the next one.
  std::size_t id(std::string_view kind) {
    if ((names_.size() + 1) * 2 > slots_.size()) grow();
    const std::uint64_t h = kind_hash(kind);
    for (std::size_t i = h & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
      Slot& slot = slots_[i];
      if (slot.index == FREE_SLOT) {
        slot = {h, names_.size()};
        names_.emplace_back(kind);
        return slot.index;
      }
      if (slot.hash == h && names_[slot.index] == kind) return slot.index;
    }
  }
  const std::string& name(std::size_t id) const { return names_[id]; }
  std::size_t size() const { return names_.size(); }

 private:
  struct Slot {
    std::uint64_t hash;
    std::size_t index;  // in names_, or FREE_SLOT
  };
  static constexpr std::size_t FREE_SLOT = ~std::size_t{0};

  // Twice the slots, each kind placed again by its hash; at most half the slots are taken, so a
  // search always meets an empty one.
  void grow() {
    std::vector<Slot> slots(std::max<std::size_t>(32, slots_.size() * 2), Slot{0, FREE_SLOT});
    for (const Slot& old : slots_) {
      if (old.index == FREE_SLOT) continue;
      std::size_t i = old.hash & (slots.size() - 1);
      while (slots[i].index != FREE_SLOT) i = (i + 1) & (slots.size() - 1);
      slots[i] = old;
    }
    slots_ = std::move(slots);
  }

  std::vector<std::string> names_;
  std::vector<Slot> slots_;  // a power of two of them, found by hash with linear probing
};

// Kinds with their numbers of events, in the order the kinds were first met.
using KindCounts = std::vector<std::pair<std::string_view, std::int64_t>>;

// At most n kind entries, by count descending, then by kind in byte order.
Json top_entries(const KindCounts& counts, std::size_t n) {
  std::vector<const std::pair<std::string_view, std::int64_t>*> order;
  order.reserve(counts.size());
  for (const auto& c : counts) order.push_back(&c);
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

// Events per kind, in the order the kinds were first met.
class Tally {
 public:
  void add(std::string_view kind) {
    const std::size_t id = index_.id(kind);
    if (id == n_.size()) n_.push_back(0);
    ++n_[id];
  }
  KindCounts counts() const {
    KindCounts out;
    out.reserve(n_.size());
    for (std::size_t i = 0; i < n_.size(); ++i) out.emplace_back(index_.name(i), n_[i]);
    return out;
  }

 private:
  KindIndex index_;
  std::vector<std::int64_t> n_;  // by kind number
};

// The window's report over the events counted per kind.
Json window_report(std::int64_t since_ts, const KindCounts& counts) {
  std::int64_t total = 0, errors = 0;
  Json by_kind = Json::object();
  for (const auto& [kind, n] : counts) {
    total += n;
    if (is_error_kind(kind)) errors += n;
    by_kind[std::string(kind)] = n;
  }
  Json out = Json::object();
  out["since_ts"] = since_ts;
  out["total"] = total;
  out["errors"] = errors;
  out["by_kind"] = std::move(by_kind);
  out["top_kinds"] = top_entries(counts, 5);
  return out;
}

// Events per minute, to one decimal.
double per_minute(std::int64_t events, int minutes) {
  return quarnel_base::round_to(static_cast<double>(events) / minutes, 1);
}

// ---- The digest's window, kept between calls ----

// Events of one kind, and the place of the first of them among every event counted.
struct Count {
  std::int64_t n = 0;
  std::uint64_t first = 0;
  void add(std::int64_t more, std::uint64_t at) {
    if (n == 0 || at < first) first = at;
    n += more;
  }
};
struct KindCount {
  std::uint32_t kind;
  Count count;
};

// A log with more kinds than this is read whole at every call rather than kept.
constexpr std::size_t KEPT_KINDS = std::size_t{1} << 16;

// What the window's reader keeps of one log between calls: the events of the log's whole lines
// before `consumed` dated at or after `since`. Those dated before `split` are counted per kind
// alone; those from `split` on per second too, so that a later call whose start time lies at or
// after `split` can leave out the seconds before it. `split` is the moment of the call that
// kept them, so what is kept per second is what was written since, and what lies dated in the
// future; every later start time the digest uses (the watermark moves to the moment the user
// looked) lies there. A start time before `split` other than `since` is read whole again.
struct WindowMemo {
  std::string path;
  util::FileKey key;
  std::uint64_t consumed = 0;
  std::string proof;  // of the bytes before consumed
  std::int64_t since = 0;
  std::int64_t split = 0;
  bool per_second = true;    // false once the seconds passed their cap: all is counted per kind
  std::uint64_t events = 0;  // counted so far, in the log's order; places a kind's first event
  KindIndex kinds;
  std::vector<Count> before;                               // by kind number: events in [since, split)
  std::map<std::int64_t, std::vector<KindCount>> seconds;  // events from split on
  std::size_t second_counts = 0;                           // KindCounts in seconds

  void count(const Event& e) {
    const auto kind = static_cast<std::uint32_t>(kinds.id(e.kind));
    if (kind >= before.size()) before.resize(kind + 1);
    const std::uint64_t at = events++;
    if (!per_second || e.at < split) {
      before[kind].add(1, at);
      return;
    }
    // Events come nearly in time order, so the second of the one before is nearly always theirs.
    if (last_ == seconds.end() || last_->first != e.at) last_ = seconds.try_emplace(e.at).first;
    for (KindCount& c : last_->second) {
      if (c.kind == kind) {
        c.count.add(1, at);
        return;
      }
    }
    last_->second.push_back({kind, Count{1, at}});
    if (++second_counts > WINDOW_SECOND_COUNTS_KEPT) {
      fold(std::numeric_limits<std::int64_t>::max());
      per_second = false;
    }
  }

  // Counts the seconds before `to` per kind alone.
  void fold(std::int64_t to) {
    auto it = seconds.begin();
    for (; it != seconds.end() && it->first < to; ++it) {
      for (const KindCount& c : it->second) before[c.kind].add(c.count.n, c.count.first);
      second_counts -= it->second.size();
    }
    seconds.erase(seconds.begin(), it);
    last_ = seconds.end();
    split = std::max(split, to);
  }

  // Makes what is kept the window from `from` on, with the seconds before `now` counted per kind
  // alone. False when what is kept cannot tell that window.
  bool move_to(std::int64_t from, std::int64_t now) {
    if (from != since) {
      if (!per_second || from < split) return false;
      for (Count& c : before) c = Count{};
      const auto keep = seconds.lower_bound(from);
      for (auto it = seconds.begin(); it != keep; ++it) second_counts -= it->second.size();
      seconds.erase(seconds.begin(), keep);
      last_ = seconds.end();
      since = split = from;
    }
    if (per_second) fold(std::max(split, now));
    return true;
  }

  // The kinds counted, in the order their first events stand in the log.
  KindCounts counts() const {
    std::vector<Count> all = before;
    for (const auto& [second, list] : seconds) {
      for (const KindCount& c : list) all[c.kind].add(c.count.n, c.count.first);
    }
    std::vector<std::size_t> order;
    for (std::size_t k = 0; k < all.size(); ++k) {
      if (all[k].n > 0) order.push_back(k);
    }
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return all[a].first < all[b].first; });
    KindCounts out;
    out.reserve(order.size());
    for (const std::size_t k : order) out.emplace_back(kinds.name(k), all[k].n);
    return out;
  }

 private:
  std::map<std::int64_t, std::vector<KindCount>>::iterator last_ = seconds.end();
};

std::mutex window_memo_mu;
std::unique_ptr<WindowMemo> window_memo;  // of the log the window was last read from
std::atomic<std::uint64_t> window_bytes{0};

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

Json empty_window(std::int64_t since_ts) { return window_report(since_ts, {}); }

Json scan_file(const std::filesystem::path& log, std::int64_t now) {
  struct stat st {};
  auto fd = quarnel_base::open_agent_file_at(AT_FDCWD, log.c_str(), true, &st);
  if (!fd) return zero_shape();
  const auto length = static_cast<std::uint64_t>(st.st_size);
  // The line the cut falls into is dropped even when the cut falls at its start: nothing
  // tells the two apart without reading the byte before.
  const bool cut = length > TAIL_BYTES;

  const std::int64_t hour = quarnel_base::sat_sub(now, 3600);
  const std::int64_t half_hour = quarnel_base::sat_sub(now, 1800);
  std::int64_t total = 0, half_hour_total = 0, errors = 0;
  Tally kinds, error_kinds;
  EventReader reader;
  const auto count = [&](const Event& event) {
    ++total;
    kinds.add(event.kind);
    if (is_error_kind(event.kind)) {
      ++errors;
      error_kinds.add(event.kind);
    }
    if (event.at >= half_hour) ++half_hour_total;
  };
  for_each_line(
      fd->get(), cut ? length - TAIL_BYTES : 0, cut, length,
      [&](std::string_view lines) { reader.read_lines(lines, hour, count); },
      [&](std::string_view line) {
        if (const auto event = reader.read(line, hour)) count(*event);
      });

  Json out = Json::object();
  out["per_min_1h"] = per_minute(total, 60);
  out["per_min_30m"] = per_minute(half_hour_total, 30);
  out["errors_1h"] = errors;
  out["total_1h"] = total;
  out["top_kinds_1h"] = top_entries(kinds.counts(), 5);
  out["top_error_kinds_1h"] = top_entries(error_kinds.counts(), 3);
  return out;
}

Json scan_window_file(const std::filesystem::path& log, std::int64_t since_ts) {
  struct stat st {};
  auto fd = quarnel_base::open_agent_file_at(AT_FDCWD, log.c_str(), true, &st);
  if (!fd) return empty_window(since_ts);
  Tally kinds;
  EventReader reader;
  const auto count = [&](const Event& event) { kinds.add(event.kind); };
  for_each_line(
      fd->get(), 0, false, static_cast<std::uint64_t>(st.st_size),
      [&](std::string_view lines) { reader.read_lines(lines, since_ts, count); },
      [&](std::string_view line) {
        if (const auto event = reader.read(line, since_ts)) count(*event);
      });
  return window_report(since_ts, kinds.counts());
}

Json scan_window_kept(const std::filesystem::path& log, std::int64_t since_ts, std::int64_t now) {
  std::unique_ptr<WindowMemo> memo;
  {
    std::lock_guard lock(window_memo_mu);
    memo = std::move(window_memo);
  }
  struct stat st {};
  auto fd = quarnel_base::open_agent_file_at(AT_FDCWD, log.c_str(), true, &st);
  if (!fd) return empty_window(since_ts);
  const util::FileKey key = util::file_key_of(st);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // A log that only grew since goes on from there; one cut, replaced or written over in place
  // (its change time tells, whatever its size and modification time say) is read whole.
  const bool goes_on = memo && memo->path == log.native() && memo->key.same_file(key) &&
                       (key == memo->key || size > static_cast<std::uint64_t>(memo->key.size)) &&
                       util::prefix_proof(fd->get(), memo->consumed) == memo->proof &&
                       memo->move_to(since_ts, now);
  if (!goes_on) {
    memo = std::make_unique<WindowMemo>();
    memo->path = log.native();
    memo->since = since_ts;
    memo->split = std::max(since_ts, now);
  }
  memo->key = key;

  // The last line without its line end counts as it stands, as in a reading of the whole log,
  // but is not kept: it is read again from its start once its end has come.
  std::optional<Event> last;
  std::string last_kind;
  bool stable = true;
  if (memo->consumed < size) {
    EventReader reader;
    quarnel_base::LineReader lines(
        {quarnel_base::LineReader::CHUNK_BYTES, quarnel_base::LineReader::MAX_LINE_BYTES, PADDING});
    lines.restart(memo->consumed);
    bool ending = false;
    const auto count = [&](const Event& event) { memo->count(event); };
    quarnel_base::LineReader::Sinks sinks;
    sinks.lines = [&](std::string_view run) {
      reader.read_lines(run, since_ts, count);
      memo->consumed = lines.offset();
    };
    sinks.line = [&](std::string_view line) {
      const auto event = reader.read(line, since_ts);
      if (ending) {
        if (event) {
          last_kind.assign(event->kind);
          last = Event{event->at, last_kind};
        }
        return;
      }
      if (event) count(*event);
      memo->consumed = lines.offset();
    };
    sinks.too_long = [&](std::string_view) {
      if (!ending) memo->consumed = lines.offset();
    };
    const std::uint64_t from = memo->consumed;
    stable = lines.read(fd->get(), size, sinks) == quarnel_base::LineReader::Step::Done;
    window_bytes += lines.offset() - from;
    if (stable) {
      ending = true;
      lines.finish(sinks);
    }
    memo->proof = util::prefix_proof(fd->get(), memo->consumed);
  }

  KindCounts counts = memo->counts();
  if (last) {
    const auto it =
        std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == last->kind; });
    if (it != counts.end()) {
      ++it->second;
    } else {
      counts.emplace_back(last->kind, 1);
    }
  }
  Json out = window_report(since_ts, counts);
  if (stable && memo->kinds.size() <= KEPT_KINDS) {
    std::lock_guard lock(window_memo_mu);
    window_memo = std::move(memo);
  }
  return out;
}

std::uint64_t window_bytes_read() { return window_bytes.load(); }

Json scan(const std::filesystem::path& /*project_dir*/) {
  try {
    const auto log = log_path();
    if (!log) return zero_shape();
    return scan_file(*log, quarnel_base::now_unix_secs());
  } catch (const std::exception& e) {
    quarnel_base::warn_once(std::string("event log scan failed: ") + e.what());
    return zero_shape();  // a source never fails: a failure reads as the zero shape
  }
}

Json scan_window(std::int64_t since_ts) {
  try {
    const auto log = log_path();
    if (!log) return empty_window(since_ts);
    return scan_window_kept(*log, since_ts, quarnel_base::now_unix_secs());
  } catch (const std::exception& e) {
    quarnel_base::warn_once(std::string("event window read failed: ") + e.what());
    return empty_window(since_ts);  // the reader never fails: a failure reads as an empty window
  }
}

}  // namespace quarnel_core::sources::events
