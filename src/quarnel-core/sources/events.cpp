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
#include <utility>
#include <vector>

#include "quarnel-base/agent_file.hpp"
#include "quarnel-base/line_reader.hpp"
#include "quarnel-base/num.hpp"
#include "quarnel-base/time.hpp"
#include "quarnel-core/util/simdjson.hpp"
#include "quarnel-workspace-state/workspace_state.hpp"

namespace quarnel_core::sources::events {

namespace {

namespace od = simdjson::ondemand;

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

// Events per kind, in the order the kinds were first met.
class Tally {
 public:
  void add(std::string_view kind) {
    if ((counts_.size() + 1) * 2 > slots_.size()) grow();
    const std::uint64_t h = kind_hash(kind);
    for (std::size_t i = h & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
      Slot& slot = slots_[i];
      if (slot.index == FREE_SLOT) {
        slot = {h, counts_.size()};
        counts_.emplace_back(std::string(kind), 1);
        return;
      }
      if (slot.hash == h && counts_[slot.index].first == kind) {
        ++counts_[slot.index].second;
        return;
      }
    }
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
  struct Slot {
    std::uint64_t hash;
    std::size_t index;  // in counts_, or FREE_SLOT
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

  std::vector<std::pair<std::string, std::int64_t>> counts_;
  std::vector<Slot> slots_;  // a power of two of them, found by hash with linear probing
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
  out["top_kinds_1h"] = kinds.top(5);
  out["top_error_kinds_1h"] = error_kinds.top(3);
  return out;
}

Json scan_window_file(const std::filesystem::path& log, std::int64_t since_ts) {
  struct stat st {};
  auto fd = quarnel_base::open_agent_file_at(AT_FDCWD, log.c_str(), true, &st);
  if (!fd) return empty_window(since_ts);
  std::int64_t total = 0, errors = 0;
  Tally kinds;
  EventReader reader;
  const auto count = [&](const Event& event) {
    ++total;
    kinds.add(event.kind);
    if (is_error_kind(event.kind)) ++errors;
  };
  for_each_line(
      fd->get(), 0, false, static_cast<std::uint64_t>(st.st_size),
      [&](std::string_view lines) { reader.read_lines(lines, since_ts, count); },
      [&](std::string_view line) {
        if (const auto event = reader.read(line, since_ts)) count(*event);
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
  } catch (const std::exception&) {
    return zero_shape();  // a source never fails: a failure reads as the zero shape
  }
}

Json scan_window(std::int64_t since_ts) {
  try {
    const auto log = log_path();
    if (!log) return empty_window(since_ts);
    return scan_window_file(*log, since_ts);
  } catch (const std::exception&) {
    return empty_window(since_ts);  // the reader never fails: a failure reads as an empty window
  }
}

}  // namespace quarnel_core::sources::events
