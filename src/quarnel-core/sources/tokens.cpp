#include "quarnel-core/sources/tokens.hpp"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <simdjson.h>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quarnel-base/agent_file.hpp"
#include "quarnel-base/home.hpp"
#include "quarnel-base/io.hpp"
#include "quarnel-base/num.hpp"
#include "quarnel-base/text.hpp"
#include "quarnel-base/time.hpp"
#include "quarnel-base/warn.hpp"
#include "quarnel-core/log_activity.hpp"
#include "quarnel-core/roster.hpp"
#include "quarnel-core/util/dir.hpp"
#include "quarnel-core/util/file_key.hpp"
#include "quarnel-core/util/simdjson.hpp"
#include "quarnel-workspace-state/workspace_state.hpp"

namespace quarnel_core::sources::tokens {

namespace {

namespace od = simdjson::ondemand;

// Sums stay exact while they are added up and are held to the signed 64-bit range only when
// the result is built: what a file's already-read part contributes can then be added to what
// follows in any grouping and still give the sum a full read gives.
__extension__ using Wide = __int128;

std::int64_t clamp64(Wide v) {
  if (v > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
  if (v < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

constexpr std::size_t PROVIDERS = roster::PROVIDERS.size();
constexpr std::int64_t k30m = 1800;
constexpr std::int64_t k8h = 28800;

struct ModelGroup {
  std::string_view provider;
  std::array<std::string_view, 5> substrings;
};
constexpr std::array<ModelGroup, PROVIDERS> MODEL_GROUPS{{
    {"claude", {"claude", "sonnet", "opus", "haiku"}},
    {"codex", {"gpt", "codex", "o1", "o3", "o4"}},
    {"kimi", {"kimi", "k2", "moonshot"}},
    {"glm", {"glm"}},
    {"deepseek", {"deepseek"}},
    {"minimax", {"minimax"}},
}};
constexpr bool groups_follow_providers() {
  for (std::size_t i = 0; i < PROVIDERS; ++i) {
    if (MODEL_GROUPS[i].provider != roster::PROVIDERS[i].name) return false;
  }
  return true;
}
static_assert(groups_follow_providers(), "a provider's index is its place in roster::PROVIDERS");
constexpr int CODEX = 1;

// Index into roster::PROVIDERS, or -1.
int provider_of(std::string_view model) {
  std::string lower(model);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::size_t i = 0; i < PROVIDERS; ++i) {
    for (std::string_view s : MODEL_GROUPS[i].substrings) {
      if (!s.empty() && lower.find(s) != std::string::npos) return static_cast<int>(i);
    }
  }
  return -1;
}

// ---- Line parsing ----

// Calls f(key, value) for each field of obj; false when the object turns out not to be JSON or
// f says so.
template <class F>
bool each_field(od::object obj, F&& f) {
  for (auto field : obj) {
    std::string_view key;
    if (field.unescaped_key().get(key) != simdjson::SUCCESS) return false;
    od::value value;
    if (field.value().get(value) != simdjson::SUCCESS) return false;
    if (!f(key, value)) return false;
  }
  return true;
}

// A string value, or nullopt for a value of another type.
std::optional<std::string_view> string_of(od::value& v) {
  std::string_view s;
  if (v.get_string().get(s) != simdjson::SUCCESS) return std::nullopt;
  return s;
}

// A token count: a signed 64-bit integer, else 0 (missing, not a number, fractional, too big).
std::int64_t count_of(od::value& v) {
  std::int64_t n = 0;
  if (v.get_int64().get(n) != simdjson::SUCCESS) return 0;
  return n;
}

// Whether the document was read to its end, nothing but white space after its value.
bool at_end(od::document& doc) { return doc.current_location().error() == simdjson::OUT_OF_BOUNDS; }

// A byte-order mark or a NUL byte makes a line not JSON, whatever a parser says of it.
bool json_text_refused(const char* p, std::size_t len) {
  if (len >= 3 && std::memcmp(p, "\xEF\xBB\xBF", 3) == 0) return true;
  return std::memchr(p, '\0', len) != nullptr;
}

struct UsageBlock {
  std::int64_t in = 0, out = 0;
  std::optional<std::string_view> model;
};

// A `usage` value; a repeated key keeps the last value, as a JSON object does.
bool read_usage(od::value& v, UsageBlock& u) {
  u = {};
  od::object obj;
  if (v.get_object().get(obj) != simdjson::SUCCESS) return true;  // not an object: no counts
  return each_field(obj, [&](std::string_view key, od::value& f) {
    if (key == "input_tokens") {
      u.in = count_of(f);
    } else if (key == "output_tokens") {
      u.out = count_of(f);
    } else if (key == "model") {
      u.model = string_of(f);
    }
    return true;
  });
}

// A transcript line that counts: an assistant message with a usage and a model of a provider,
// dated by a timestamp that parses. id and request are views into the parser, valid until it
// parses again.
struct TranscriptLine {
  int provider = -1;
  std::int64_t t = 0, in = 0, out = 0;
  std::string_view id, request;
};

struct Message {
  bool present = false;  // an object
  bool assistant = false;
  bool has_usage = false;
  UsageBlock usage;
  std::string_view model, id;
};

bool read_message(od::value& v, Message& m) {
  m = {};
  od::object obj;
  if (v.get_object().get(obj) != simdjson::SUCCESS) return true;
  m.present = true;
  return each_field(obj, [&](std::string_view key, od::value& f) {
    if (key == "role") {
      m.assistant = string_of(f) == std::optional<std::string_view>("assistant");
    } else if (key == "model") {
      m.model = string_of(f).value_or("");
    } else if (key == "id") {
      m.id = string_of(f).value_or("");
    } else if (key == "usage") {
      m.has_usage = true;
      return read_usage(f, m.usage);
    }
    return true;
  });
}

// The parsers of one scan. The quick one reads the few fields a line is counted by and skips
// the rest unchecked (a misspelt literal, a trailing comma, a number with a leading zero or a
// bad escape in a field it skips goes unnoticed), so it can rule a line out but never in: a line
// it would count is parsed whole by the checking one, held to the depth rule every reader of
// outside JSON applies, with the ordered parser's second opinion on numbers the fast one will
// not hold. A line that is not one JSON document thus never counts.
class LineParsers {
 public:
  LineParsers()
      : ready_(whole_.allocate(std::size_t{64} << 10, quarnel_base::JSON_DEPTH_LIMIT) == simdjson::SUCCESS) {}

  od::parser& quick() { return quick_; }

  // Whether [p, p + len), followed by SIMDJSON_PADDING readable bytes, is one JSON document.
  bool whole_json(const char* p, std::size_t len) {
    simdjson::dom::element doc;
    const auto err = ready_ ? whole_.parse(p, len, false).get(doc) : simdjson::MEMALLOC;
    if (err == simdjson::SUCCESS) return true;
    return util::simdjson_may_be_json(err) && quarnel_base::parse_json(std::string_view(p, len)).has_value();
  }

 private:
  od::parser quick_;
  simdjson::dom::parser whole_;
  bool ready_;
};

// Calls f(key, value) for each field of the JSON object that [p, p + len) holds; `p` has at
// least SIMDJSON_PADDING readable bytes past len (cap counts from p). False when the text is no
// JSON object or f says so.
template <class F>
bool read_object(od::parser& parser, const char* p, std::size_t len, std::size_t cap, F&& f) {
  if (json_text_refused(p, len)) return false;
  od::document doc;
  od::object top;
  if (parser.iterate(p, len, cap).get(doc) != simdjson::SUCCESS ||
      doc.get_object().get(top) != simdjson::SUCCESS)
    return false;
  return each_field(top, f) && at_end(doc);
}

std::optional<TranscriptLine> parse_transcript_line(LineParsers& parsers, const char* p, std::size_t len,
                                                    std::size_t cap) {
  bool assistant = false;
  Message msg;
  std::optional<std::int64_t> t;
  std::string_view request;
  const bool ok = read_object(parsers.quick(), p, len, cap, [&](std::string_view key, od::value& v) {
    if (key == "type") {
      assistant = string_of(v) == std::optional<std::string_view>("assistant");
    } else if (key == "message") {
      return read_message(v, msg);
    } else if (key == "timestamp") {
      const auto s = string_of(v);
      t = s && !s->empty() ? quarnel_base::rfc3339_to_unix(*s) : std::nullopt;
    } else if (key == "requestId") {
      request = string_of(v).value_or("");
    }
    return true;
  });
  if (!ok || !assistant || !msg.present || !msg.assistant || !msg.has_usage || !t) return std::nullopt;
  TranscriptLine line;
  line.provider = provider_of(msg.model);
  if (line.provider < 0 || !parsers.whole_json(p, len)) return std::nullopt;
  line.t = *t;
  line.in = msg.usage.in;
  line.out = msg.usage.out;
  line.id = msg.id;
  if (!line.id.empty()) line.request = request;
  return line;
}

struct UsageLine {
  int provider = -1;
  std::int64_t in = 0, out = 0;
};

// The JSON object of a usage-log line, from its first "{".
std::optional<UsageLine> parse_usage_line(LineParsers& parsers, const char* p, std::size_t len,
                                          std::size_t cap) {
  bool usage_kind = false;
  std::optional<std::string_view> model;
  UsageBlock usage;
  const bool ok = read_object(parsers.quick(), p, len, cap, [&](std::string_view key, od::value& v) {
    if (key == "_kind") {
      usage_kind = string_of(v) == std::optional<std::string_view>("usage");
    } else if (key == "model") {
      model = string_of(v);
    } else if (key == "usage") {
      return read_usage(v, usage);
    }
    return true;
  });
  if (!ok || !usage_kind) return std::nullopt;
  UsageLine line;
  line.provider = provider_of(model ? *model : usage.model.value_or(""));
  if (line.provider < 0 || !parsers.whole_json(p, len)) return std::nullopt;
  line.in = usage.in;
  line.out = usage.out;
  return line;
}

// ---- Byte searches that pass over lines which cannot count ----

std::string_view line_at(const char* begin, const char* nl) {
  std::size_t len = static_cast<std::size_t>(nl - begin);
  if (len > 0 && begin[len - 1] == '\r') --len;
  return {begin, len};
}

// The whole line in [lo, e) around `hit`; e ends in "\n".
std::pair<const char*, const char*> line_around(const char* lo, const char* hit, const char* e) {
  const auto* start = static_cast<const char*>(::memrchr(lo, '\n', static_cast<std::size_t>(hit - lo)));
  const auto* nl = static_cast<const char*>(std::memchr(hit, '\n', static_cast<std::size_t>(e - hit)));
  return {start ? start + 1 : lo, nl};
}

bool usage_key_or_escape_at(const char* q, const char* e) {
  if (*q == '\\') return true;
  return e - q >= 7 && std::memcmp(q, "\"usage\"", 7) == 0;
}

// The two searches below pass over hundreds of megabytes a scan, so where the processor has
// AVX2 they look at 32 bytes a step; elsewhere a plain loop does the same.
#if defined(__x86_64__)
#define QUARNEL_AVX2 __attribute__((target("avx2")))

bool have_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

// The first mark at or after p, or where the wide steps ended (found false).
QUARNEL_AVX2 const char* next_usage_mark_avx2(const char* p, const char* e, bool& found) {
  const __m256i quote = _mm256_set1_epi8('"'), backslash = _mm256_set1_epi8('\\'), u = _mm256_set1_epi8('u');
  found = false;
  while (e - p >= 33) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1));
    const __m256i lead = _mm256_or_si256(_mm256_cmpeq_epi8(a, quote), _mm256_cmpeq_epi8(a, backslash));
    for (auto m =
             static_cast<unsigned>(_mm256_movemask_epi8(_mm256_and_si256(lead, _mm256_cmpeq_epi8(b, u))));
         m != 0; m &= m - 1) {
      const char* q = p + __builtin_ctz(m);
      if (usage_key_or_escape_at(q, e)) {
        found = true;
        return q;
      }
    }
    p += 32;
  }
  return p;
}

// The first `text` at or after p by its first and last bytes, or where the wide steps ended.
QUARNEL_AVX2 const char* find_text_avx2(const char* p, const char* e, std::string_view text, bool& found) {
  const __m256i first = _mm256_set1_epi8(text.front()), last = _mm256_set1_epi8(text.back());
  const std::size_t gap = text.size() - 1;
  found = false;
  while (static_cast<std::size_t>(e - p) >= 32 + gap) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + gap));
    for (auto m = static_cast<unsigned>(
             _mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(a, first), _mm256_cmpeq_epi8(b, last))));
         m != 0; m &= m - 1) {
      const char* q = p + __builtin_ctz(m);
      if (std::memcmp(q + 1, text.data() + 1, gap - 1) == 0) {
        found = true;
        return q;
      }
    }
    p += 32;
  }
  return p;
}
#endif

// The next `"usage"` or `\u` in [p, e), else nullptr. A transcript line can count only with a
// `usage` key, which its bytes spell out unless an escape stands for some of its letters.
const char* next_usage_mark(const char* p, const char* e) {
#if defined(__x86_64__)
  if (have_avx2()) {
    bool found = false;
    p = next_usage_mark_avx2(p, e, found);
    if (found) return p;
  }
#endif
  for (; e - p >= 2; ++p) {
    if ((*p == '"' || *p == '\\') && p[1] == 'u' && usage_key_or_escape_at(p, e)) return p;
  }
  return nullptr;
}

// The next `text` (at least 2 bytes) in [p, e), else nullptr.
const char* find_text(const char* p, const char* e, std::string_view text) {
#if defined(__x86_64__)
  if (have_avx2()) {
    bool found = false;
    p = find_text_avx2(p, e, text, found);
    if (found) return p;
  }
#endif
  return static_cast<const char*>(::memmem(p, static_cast<std::size_t>(e - p), text.data(), text.size()));
}

std::optional<std::int64_t> digits_value(std::string_view line) {
  std::int64_t v = 0;
  bool any = false;
  for (char c : line) {
    if (c < '0' || c > '9') continue;
    any = true;
    if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, c - '0', &v)) return std::nullopt;
  }
  if (!any) return std::nullopt;
  return v;
}

bool readable(std::string_view line) {
  // Most lines are ASCII, and short enough that a byte loop beats a call.
  if (std::all_of(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return true;
  return simdjson::validate_utf8(line.data(), line.size());
}

// ---- What each kind of file contributes ----

// One transcript line that counts. Its key (message id and request id), when it has one, lies
// in the chunk's key bytes: two 32-bit lengths, then the two texts.
struct Record {
  std::int64_t t = 0, in = 0, out = 0;
  std::uint64_t hash = 0;
  std::size_t key = NO_KEY;
  std::uint8_t provider = 0;
  bool repeat = false;  // its key is that of the keyed record before it
  static constexpr std::size_t NO_KEY = std::numeric_limits<std::size_t>::max();
};

struct Chunk {
  std::vector<Record> records;
  std::string keys;
  const char* key_of(const Record& r) const {
    return r.key == Record::NO_KEY ? nullptr : keys.data() + r.key;
  }
};

std::size_t key_size(const char* k) {
  std::uint32_t a, b;
  std::memcpy(&a, k, 4);
  std::memcpy(&b, k + 4, 4);
  return 8 + std::size_t{a} + b;
}

bool same_key(const char* a, const char* b) {
  const std::size_t n = key_size(a);
  return n == key_size(b) && std::memcmp(a, b, n) == 0;
}

// Records are appended into chunks that are never changed once shared, so the states that hold
// them can be copied cheaply and read while another scan builds the next state.
constexpr std::size_t SMALL_CHUNK = 4096;

struct TranscriptPart {
  std::vector<std::shared_ptr<const Chunk>> chunks;
  // Every record dated at or after the horizon is kept; older ones were dropped, so a scan
  // whose 8-hour cut-off lies before it must read the file again.
  std::int64_t horizon = 0;
  std::int64_t oldest = std::numeric_limits<std::int64_t>::max();
  std::size_t records = 0;
  std::size_t heads = 0;  // keyed records that do not repeat the key before them
  std::string last_key;   // of the last keyed record
};

// Appends a record to the chunk being built for the part, with its key when `key` (in the
// chunk's layout) is not empty.
void append_record(TranscriptPart& part, Chunk& chunk, Record rec, std::string_view key) {
  rec.key = Record::NO_KEY;
  rec.repeat = false;
  if (!key.empty()) {
    rec.key = chunk.keys.size();
    chunk.keys.append(key);
    rec.repeat = key == part.last_key;
    if (!rec.repeat) {
      part.last_key.assign(key);
      ++part.heads;
    }
  }
  chunk.records.push_back(rec);
  part.oldest = std::min(part.oldest, rec.t);
  ++part.records;
}

struct CodexPart {
  bool pending = false;  // the last line taken read "tokens used"
  Wide total = 0;
};

struct UsagePart {
  std::array<std::pair<Wide, Wide>, PROVIDERS> sums{};
  bool marker = false;
};

using util::FileKey;

template <class Part>
struct FileState {
  FileKey key;
  // The file's change time was clearly before the read (see util::changed_before): while the
  // key stays, so do the bytes read.
  bool trusted = false;
  std::chrono::steady_clock::time_point read_whole_at{};  // when the file was last read from its start
  off_t consumed = 0;     // just past the last whole line taken, or as far as a line too long was passed over
  bool skipping = false;  // consumed lies inside a line too long to count, whose end is still to come
  std::string proof;      // of the bytes before consumed (util::prefix_proof)
  Part part;              // the whole lines before consumed
  // part with the last line too when that has no line end yet: it counts as it stands, and is
  // read again from its start once the file grows.
  std::optional<Part> shown;
  const Part& view() const { return shown ? *shown : part; }
};
template <class Part>
using StatePtr = std::shared_ptr<const FileState<Part>>;

// The scan's clocks and how long a state keeps records.
struct Ctx {
  std::int64_t cut30 = 0, cut8 = 0;
  bool memo = false;
  std::chrono::steady_clock::time_point clock{};  // spaces the whole reads of each file
};

// A state kept between scans holds records this much older than the 8-hour cut-off, so a
// clock that steps back a little, or a scan that read the clock a moment earlier than another,
// still finds them; records go in batches once twice as old.
constexpr std::int64_t SLACK = 600;

std::int64_t keep_from(const Ctx& c) { return c.memo ? quarnel_base::sat_sub(c.cut8, SLACK) : c.cut8; }

bool reusable(const TranscriptPart& p, const Ctx& c) { return p.horizon <= c.cut8; }
bool reusable(const CodexPart&, const Ctx&) { return true; }
bool reusable(const UsagePart&, const Ctx&) { return true; }

// ---- Reading ----

constexpr std::size_t CHUNK_BYTES = std::size_t{1} << 20;
constexpr std::size_t PADDING = simdjson::SIMDJSON_PADDING;
// No line of a transcript or log that can count comes near this; a longer one is passed over
// without being held, so a file with no line end for gigabytes costs no more than this.
constexpr std::size_t LINE_LIMIT = std::size_t{16} << 20;

// What one scan reads with: a buffer for bounded reads and the parsers, reused file to file.
class Reader {
 public:
  // Reads [from, size) of fd in reads of at most CHUNK_BYTES and hands each run of whole lines
  // to take(begin, end, limit): end is just past its last "\n", and memory up to limit (at least
  // PADDING past end) may be read. A line of more than LINE_LIMIT bytes is passed over, whatever
  // the reads it spans; `skipping` says, on the way in and out, whether the offset lies inside
  // such a line. Returns the offset just past the last whole line, or as far as a line too long
  // was passed over; `failed` tells whether a read failed on the way. When the reads reached
  // size with part of a line left, tail() gives it.
  template <class Take>
  off_t read_lines(int fd, off_t from, off_t size, bool& skipping, bool& failed, Take&& take) {
    failed = false;
    tail_ = 0;
    off_t pos = from, done = from;
    std::size_t carry = 0;
    while (pos < size) {
      const auto want =
          static_cast<std::size_t>(std::min<off_t>(static_cast<off_t>(CHUNK_BYTES), size - pos));
      reserve(carry, carry + want + PADDING);
      const ssize_t n = quarnel_base::retry_eintr([&] { return ::pread(fd, buf_.get() + carry, want, pos); });
      if (n < 0) {
        failed = true;
        return done;
      }
      if (n == 0) return done;  // the file shrank while it was read
      pos += n;
      char* fresh = buf_.get() + carry;
      std::size_t have = carry + static_cast<std::size_t>(n);
      if (skipping) {
        const auto* nl = static_cast<const char*>(std::memchr(fresh, '\n', static_cast<std::size_t>(n)));
        if (nl == nullptr) {
          done = pos;
          continue;
        }
        skipping = false;
        const auto rest = static_cast<std::size_t>(fresh + n - (nl + 1));
        std::memmove(buf_.get(), nl + 1, rest);
        done = pos - static_cast<off_t>(rest);
        fresh = buf_.get();
        have = rest;
        carry = 0;
      }
      const auto* last = static_cast<const char*>(
          ::memrchr(fresh, '\n', static_cast<std::size_t>(buf_.get() + have - fresh)));
      if (last == nullptr) {
        carry = have;
        if (carry > LINE_LIMIT) {
          skipping = true;
          carry = 0;
          done = pos;
        }
        continue;
      }
      const auto whole = static_cast<std::size_t>(last - buf_.get()) + 1;
      const char* begin = buf_.get();
      // Only the line that began before this read can be longer than the limit.
      if (carry > 0) {
        const auto* first =
            static_cast<const char*>(std::memchr(fresh, '\n', static_cast<std::size_t>(last - fresh) + 1));
        if (static_cast<std::size_t>(first - begin) > LINE_LIMIT) begin = first + 1;
      }
      if (begin < buf_.get() + whole)
        take(begin, static_cast<const char*>(buf_.get() + whole), buf_.get() + cap_);
      done = pos - static_cast<off_t>(have - whole);
      std::memmove(buf_.get(), buf_.get() + whole, have - whole);
      carry = have - whole;
      if (carry > LINE_LIMIT) {
        skipping = true;
        carry = 0;
        done = pos;
      }
    }
    if (carry > 0) {
      reserve(carry, carry + 1 + PADDING);
      buf_[carry] = '\n';
      tail_ = carry;
    }
    return done;
  }

  // The last line without its line end that the last read_lines met, with a "\n" put after it
  // (so it reads as the lines take is given), or nothing; valid until the next read_lines.
  struct Tail {
    const char* begin = nullptr;
    const char* end = nullptr;
    const char* limit = nullptr;
    explicit operator bool() const { return begin != nullptr; }
  };
  Tail tail() const {
    if (tail_ == 0) return {};
    return {buf_.get(), buf_.get() + tail_ + 1, buf_.get() + cap_};
  }

  LineParsers& parsers() { return parsers_; }

 private:
  void reserve(std::size_t keep, std::size_t need) {
    if (cap_ >= need) return;
    // Doubling, so a line that spans many reads is not copied again for every read.
    const std::size_t cap = std::max({need, 2 * cap_, CHUNK_BYTES + PADDING});
    auto grown = std::make_unique_for_overwrite<char[]>(cap);
    if (keep > 0) std::memcpy(grown.get(), buf_.get(), keep);
    buf_ = std::move(grown);
    cap_ = cap;
  }

  std::unique_ptr<char[]> buf_;
  std::size_t cap_ = 0;
  std::size_t tail_ = 0;
  LineParsers parsers_;
};

// Appends the records of transcript lines to a part being built.
class TranscriptBuilder {
 public:
  TranscriptBuilder(TranscriptPart& part, LineParsers& parsers) : part_(part), parsers_(parsers) {
    // A small last chunk is taken up again, so frequent small appends do not leave a long
    // trail of tiny chunks.
    if (!part_.chunks.empty() && part_.chunks.back()->records.size() < SMALL_CHUNK) {
      chunk_ = *part_.chunks.back();
      part_.chunks.pop_back();
    }
  }

  void lines(const char* b, const char* e, const char* limit) {
    const char* p = b;
    while (p < e) {
      const char* mark = next_usage_mark(p, e);
      if (mark == nullptr) return;
      const auto [start, nl] = line_around(p, mark, e);
      const std::string_view line = line_at(start, nl);
      if (auto r = parse_transcript_line(parsers_, line.data(), line.size(),
                                         static_cast<std::size_t>(limit - start)))
        add(*r);
      p = nl + 1;
    }
  }

  void finish() {
    if (!chunk_.records.empty()) part_.chunks.push_back(std::make_shared<const Chunk>(std::move(chunk_)));
    chunk_ = Chunk();
  }

 private:
  void add(const TranscriptLine& r) {
    if (r.t < part_.horizon) return;
    Record rec;
    rec.t = r.t;
    rec.in = r.in;
    rec.out = r.out;
    rec.provider = static_cast<std::uint8_t>(r.provider);
    key_.clear();
    if (!r.id.empty()) {
      const auto a = static_cast<std::uint32_t>(std::min<std::size_t>(r.id.size(), UINT32_MAX));
      const auto b = static_cast<std::uint32_t>(std::min<std::size_t>(r.request.size(), UINT32_MAX - a));
      key_.append(reinterpret_cast<const char*>(&a), 4);
      key_.append(reinterpret_cast<const char*>(&b), 4);
      key_.append(r.id.data(), a);
      key_.append(r.request.data(), b);
      rec.hash = std::hash<std::string_view>{}(key_);
    }
    append_record(part_, chunk_, rec, key_);
  }

  TranscriptPart& part_;
  LineParsers& parsers_;
  Chunk chunk_;
  std::string key_;
};

void codex_lines(CodexPart& c, const char* b, const char* e) {
  static constexpr std::string_view TRIGGER = "tokens used";
  const char* p = b;
  while (p < e) {
    if (c.pending) {
      const auto* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(e - p)));
      const std::string_view line = line_at(p, nl);
      // A line that is not text is passed over, and the count may still follow.
      if (readable(line)) {
        c.pending = false;
        if (auto v = digits_value(line)) c.total += *v;
      }
      p = nl + 1;
      continue;
    }
    const char* hit = find_text(p, e, TRIGGER);
    if (hit == nullptr) return;
    const auto [start, nl] = line_around(p, hit, e);
    const std::string_view line = line_at(start, nl);
    if (line == TRIGGER || quarnel_base::trim(line) == TRIGGER) c.pending = true;
    p = nl + 1;
  }
}

void usage_lines(UsagePart& u, LineParsers& parsers, const char* b, const char* e, const char* limit) {
  static constexpr std::string_view MARKER = "\"_kind\":\"usage\"";
  const char* p = b;
  while (p < e) {
    const char* hit = find_text(p, e, MARKER);
    if (hit == nullptr) return;
    const auto [start, nl] = line_around(p, hit, e);
    const std::string_view line = line_at(start, nl);
    p = nl + 1;
    if (!readable(line)) continue;
    u.marker = true;
    const auto* brace = static_cast<const char*>(std::memchr(line.data(), '{', line.size()));
    if (brace == nullptr) continue;
    const auto len = static_cast<std::size_t>(line.data() + line.size() - brace);
    if (auto r = parse_usage_line(parsers, brace, len, static_cast<std::size_t>(limit - brace))) {
      auto& [in, out] = u.sums[static_cast<std::size_t>(r->provider)];
      in += r->in;
      out += r->out;
    }
  }
}

bool needs_prune(const TranscriptPart& p, const Ctx& c) {
  return c.memo && p.oldest < quarnel_base::sat_sub(c.cut8, 2 * SLACK);
}
bool needs_prune(const CodexPart&, const Ctx&) { return false; }
bool needs_prune(const UsagePart&, const Ctx&) { return false; }

// Drops the records that fell out of the window (with the slack), in one go.
void prune(TranscriptPart& p, const Ctx& c) {
  TranscriptPart kept;
  kept.horizon = keep_from(c);
  Chunk chunk;
  const auto flush = [&] {
    if (!chunk.records.empty()) kept.chunks.push_back(std::make_shared<const Chunk>(std::move(chunk)));
    chunk = Chunk();
  };
  for (const auto& ch : p.chunks) {
    for (const Record& r : ch->records) {
      if (r.t < kept.horizon) continue;
      const char* k = ch->key_of(r);
      append_record(kept, chunk, r, k ? std::string_view(k, key_size(k)) : std::string_view());
      if (chunk.records.size() >= 16 * SMALL_CHUNK) flush();
    }
  }
  flush();
  p = std::move(kept);
}
void prune(CodexPart&, const Ctx&) {}
void prune(UsagePart&, const Ctx&) {}

// A part for a file read from its start.
void start(TranscriptPart& p, const Ctx& c) { p.horizon = keep_from(c); }
void start(CodexPart&, const Ctx&) {}
void start(UsagePart&, const Ctx&) {}

// What takes a part's lines: the same for the whole lines and for a last line without its end.
struct CodexTaker {
  CodexPart& part;
  void lines(const char* b, const char* e, const char*) { codex_lines(part, b, e); }
  void finish() {}
};
struct UsageTaker {
  UsagePart& part;
  LineParsers& parsers;
  void lines(const char* b, const char* e, const char* limit) { usage_lines(part, parsers, b, e, limit); }
  void finish() {}
};
TranscriptBuilder taker(TranscriptPart& p, LineParsers& parsers) { return TranscriptBuilder(p, parsers); }
CodexTaker taker(CodexPart& p, LineParsers&) { return {p}; }
UsageTaker taker(UsagePart& p, LineParsers& parsers) { return {p, parsers}; }

// Takes the lines of [s.consumed, size) into s; a last line without its end goes into s.shown
// only. `failed` tells whether a read failed on the way.
template <class Part>
void take_lines(FileState<Part>& s, Reader& reader, int fd, off_t size, bool& failed) {
  s.shown.reset();
  auto whole = taker(s.part, reader.parsers());
  const off_t done =
      reader.read_lines(fd, s.consumed, size, s.skipping, failed,
                        [&](const char* b, const char* e, const char* limit) { whole.lines(b, e, limit); });
  whole.finish();
  if (done != s.consumed) {
    s.consumed = done;
    s.proof = util::prefix_proof(fd, static_cast<std::uint64_t>(done));
  }
  if (const auto tail = reader.tail(); tail && !failed) {
    s.shown = s.part;
    auto last = taker(*s.shown, reader.parsers());
    last.lines(tail.begin, tail.end, tail.limit);
    last.finish();
  }
}

// The state of the file open as fd (status st, taken after read_at_ns on the coarse clock),
// continuing `prior` when the file only grew since and starting over otherwise. A file is taken
// to grow by appends, so a change inside the part already read that is followed by growth
// passes for growth: every file is read whole again within READ_EVERY_FILE_WHOLE_WITHIN all the
// same. `stable` is cleared when a read failed, so the state is not kept.
template <class Part>
StatePtr<Part> refresh(const StatePtr<Part>& prior, int fd, const struct stat& st, std::int64_t read_at_ns,
                       const Ctx& ctx, Reader& reader, bool& stable) {
  stable = true;
  const FileKey key = util::file_key_of(st);
  const bool continues = prior && prior->key.same_file(key) && reusable(prior->part, ctx) &&
                         ((key == prior->key && prior->trusted) || key.size > prior->key.size) &&
                         ctx.clock - prior->read_whole_at < READ_EVERY_FILE_WHOLE_WITHIN &&
                         util::prefix_proof(fd, static_cast<std::uint64_t>(prior->consumed)) == prior->proof;
  if (continues && key == prior->key && !needs_prune(prior->part, ctx)) return prior;
  auto next = std::make_shared<FileState<Part>>();
  if (continues) {
    *next = *prior;
    if (needs_prune(next->part, ctx)) prune(next->part, ctx);
  } else {
    start(next->part, ctx);
    next->read_whole_at = ctx.clock;
  }
  next->key = key;
  next->trusted = util::changed_before(st, read_at_ns);
  if (key.size > next->consumed) {
    bool failed = false;
    take_lines(*next, reader, fd, key.size, failed);
    stable = !failed;
  }
  return next;
}

// ---- The states kept between scans ----

// Files by path, each with the latest state a scan published. A state is never changed once
// published, so scans read it without a lock while others run (the shared cache and every
// watcher push scan concurrently); the lock covers only finding or replacing an entry.
template <class Part>
class Store {
 public:
  StatePtr<Part> get(const std::string& path, std::uint64_t gen) {
    std::lock_guard lock(mu_);
    auto it = map_.find(path);
    if (it == map_.end()) return nullptr;
    it->second.gen = gen;
    return it->second.state;
  }
  void put(const std::string& path, StatePtr<Part> state, std::uint64_t gen) {
    std::lock_guard lock(mu_);
    Entry& e = map_[path];
    e.state = std::move(state);
    e.gen = std::max(e.gen, gen);  // a later scan may have met the file meanwhile
  }
  void forget(const std::string& path) {
    std::lock_guard lock(mu_);
    map_.erase(path);
  }
  // Drops the files that the scan of generation gen did not meet.
  void sweep(std::uint64_t gen) {
    std::lock_guard lock(mu_);
    std::erase_if(map_, [&](const auto& kv) { return kv.second.gen < gen; });
  }
  template <class F>
  void each(F&& f) {
    std::lock_guard lock(mu_);
    for (const auto& kv : map_) f(*kv.second.state);
  }

 private:
  struct Entry {
    StatePtr<Part> state;
    std::uint64_t gen = 0;
  };
  std::mutex mu_;
  std::unordered_map<std::string, Entry> map_;
};

struct Memo {
  std::atomic<std::uint64_t> generation{0};
  Store<TranscriptPart> transcripts;
  Store<CodexPart> codex;
  Store<UsagePart> usage;
};

Memo& memo() {
  static Memo m;
  return m;
}

// One scan's way to a file's state: through the kept states, or read whole when there are none.
class Files {
 public:
  Files(const Ctx& ctx, Memo* memo) : ctx_(ctx), memo_(memo), gen_(memo ? ++memo->generation : 0) {}

  template <class Part, class Open>
  StatePtr<Part> state(Store<Part> Memo::*store, const std::string& path, Open&& open) {
    StatePtr<Part> prior = memo_ ? (memo_->*store).get(path, gen_) : nullptr;
    struct stat st;
    const std::int64_t read_at = util::coarse_now_ns();
    auto fd = open(&st);
    if (!fd) {
      if (memo_) (memo_->*store).forget(path);
      return nullptr;
    }
    bool stable = true;
    StatePtr<Part> next = refresh(prior, fd->get(), st, read_at, ctx_, reader_, stable);
    if (memo_) {
      if (stable)
        (memo_->*store).put(path, next, gen_);
      else
        (memo_->*store).forget(path);
    }
    return next;
  }

  // Keeps a file's state without reading the file.
  template <class Part>
  void keep(Store<Part> Memo::*store, const std::string& path) {
    if (memo_) (void)(memo_->*store).get(path, gen_);
  }

  void done() {
    if (!memo_) return;
    memo_->transcripts.sweep(gen_);
    memo_->codex.sweep(gen_);
    memo_->usage.sweep(gen_);
  }

 private:
  const Ctx& ctx_;
  Memo* memo_;
  std::uint64_t gen_;
  Reader reader_;
};

// ---- Adding up ----

// Keys met in one scan, for telling repeated response lines; the keys stay in the chunks,
// which the scan holds. A look-up touches a 4-byte tag per slot (so the table stays in the
// processor's cache) and compares keys only when the tags agree.
class SeenKeys {
 public:
  explicit SeenKeys(std::size_t most) {
    std::size_t cap = 16;
    while (cap < 2 * most) cap *= 2;
    mask_ = cap - 1;
    tags_.assign(cap, 0);
    keys_ = std::make_unique_for_overwrite<const char*[]>(cap);
  }
  // False when an equal key was met before.
  bool insert(std::uint64_t hash, const char* key) {
    const auto tag = static_cast<std::uint32_t>(hash >> 32) | 1;
    for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
      if (tags_[i] == 0) {
        tags_[i] = tag;
        keys_[i] = key;
        return true;
      }
      if (tags_[i] == tag && same_key(keys_[i], key)) return false;
    }
  }

 private:
  std::vector<std::uint32_t> tags_;
  std::unique_ptr<const char*[]> keys_;
  std::size_t mask_ = 0;
};

// Raw role -> sum, in first-met order.
class RoleSums {
 public:
  void add(std::string_view role, Wide v) {
    auto [it, inserted] = index_.try_emplace(std::string(role), sums_.size());
    if (inserted) sums_.emplace_back(std::string(role), 0);
    sums_[it->second].second += v;
  }
  // Each raw role under its short code when it has one, sums under the same key added.
  Json to_json() const {
    RoleSums merged;
    for (const auto& [role, v] : sums_) merged.add(roster::map_short(role).value_or(role), v);
    Json out = Json::object();
    for (const auto& [key, v] : merged.sums_) out[key] = clamp64(v);
    return out;
  }

 private:
  std::vector<std::pair<std::string, Wide>> sums_;
  std::unordered_map<std::string, std::size_t> index_;
};

struct Totals {
  std::array<std::pair<Wide, Wide>, PROVIDERS> p30{}, p8{};
  RoleSums r30, r8;
  bool found = false, any_found = false;
};

void add_pair(std::pair<Wide, Wide>& to, Wide in, Wide out) {
  to.first += in;
  to.second += out;
}

void fold_transcript(const TranscriptPart& part, std::string_view role, const Ctx& c, SeenKeys& seen,
                     Totals& t) {
  Wide out8 = 0, out30 = 0;
  bool any8 = false, any30 = false;
  // A response written as several lines repeats its key on consecutive lines: a record that
  // repeats the key of the keyed record before it, which was in the window and so is in the
  // table already, needs no look-up.
  bool last_keyed_in = false;
  for (const auto& chunk : part.chunks) {
    for (const Record& r : chunk->records) {
      const char* key = chunk->key_of(r);
      if (r.t < c.cut8) {
        if (key != nullptr) last_keyed_in = false;
        continue;
      }
      if (key != nullptr) {
        const bool repeat = (r.repeat && last_keyed_in) || !seen.insert(r.hash, key);
        last_keyed_in = true;
        if (repeat) continue;
      }
      add_pair(t.p8[r.provider], r.in, r.out);
      out8 += r.out;
      any8 = true;
      if (r.t >= c.cut30) {
        add_pair(t.p30[r.provider], r.in, r.out);
        out30 += r.out;
        any30 = true;
      }
    }
  }
  if (any8) {
    t.r8.add(role, out8);
    t.found = t.any_found = true;
  }
  if (any30) t.r30.add(role, out30);
}

Json provider_json(const std::array<std::pair<Wide, Wide>, PROVIDERS>& sums) {
  Json out = Json::object();
  for (std::size_t i = 0; i < PROVIDERS; ++i) {
    Json pair = Json::object();
    pair["input"] = clamp64(sums[i].first);
    pair["output"] = clamp64(sums[i].second);
    out[std::string(roster::PROVIDERS[i].name)] = std::move(pair);
  }
  return out;
}

Json result_of(const Totals& t) {
  Json out = Json::object();
  out["by_provider_30m"] = provider_json(t.p30);
  out["by_provider_8h"] = provider_json(t.p8);
  out["by_role_30m"] = t.r30.to_json();
  out["by_role_8h"] = t.r8.to_json();
  out["any_found"] = t.any_found;
  return out;
}

bool is_codex_log(std::string_view name) {
  static constexpr std::string_view SUFFIX = "-codex.log";
  return name.size() >= SUFFIX.size() && name.ends_with(SUFFIX);
}

std::string_view codex_role(std::string_view name) {
  while (name.ends_with("-codex.log")) name.remove_suffix(std::string_view("-codex.log").size());
  return name;
}

bool has_log_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  return dot != std::string_view::npos && dot > 0 && name.substr(dot + 1) == "log";
}

std::string child_path(const std::filesystem::path& dir, std::string_view name) {
  return (dir / std::string(name)).string();
}

Json run(const Places& places, std::int64_t now, bool use_memo, std::chrono::steady_clock::time_point clock) {
  Ctx ctx;
  ctx.cut30 = quarnel_base::sat_sub(now, k30m);
  ctx.cut8 = quarnel_base::sat_sub(now, k8h);
  ctx.memo = use_memo;
  ctx.clock = clock;
  Files files(ctx, use_memo ? &memo() : nullptr);
  Totals totals;

  // Transcripts, in roster order; a state also holds the chunks its keys live in.
  std::vector<std::pair<std::string_view, StatePtr<TranscriptPart>>> transcripts;
  if (places.signals && places.transcripts) {
    for (const auto& role : roster::ROSTER) {
      const auto file = log_activity::session_transcript(*places.transcripts, *places.signals, role.id);
      if (!file) continue;
      auto state = files.state(&Memo::transcripts, file->string(), [&](struct stat* st) {
        auto fd = quarnel_base::open_agent_file(*file);
        if (fd && ::fstat(fd->get(), st) != 0)
          return quarnel_base::Result<quarnel_base::UniqueFd, int>(quarnel_base::Err{errno});
        return fd;
      });
      if (state) transcripts.emplace_back(role.id, std::move(state));
    }
  }
  std::size_t heads = 0;
  for (const auto& [role, s] : transcripts) heads += s->view().heads;
  SeenKeys seen(heads);
  for (const auto& [role, s] : transcripts) fold_transcript(s->view(), role, ctx, seen, totals);

  struct stat logs_st;
  const bool logs_ok = places.logs && ::stat(places.logs->c_str(), &logs_st) == 0;
  const auto open_child = [](const util::DirEntry& e) {
    return [&e](struct stat* st) {
      return quarnel_base::open_agent_file_at(e.dir_fd, e.name.data(), false, st);
    };
  };

  if (logs_ok) {
    util::for_each_child(*places.logs, [&](const util::DirEntry& e) {
      if (e.type != util::EntryType::Regular || !is_codex_log(e.name)) return;
      const std::string path = child_path(*places.logs, e.name);
      struct stat st;
      const std::int64_t mtime =
          ::fstatat(e.dir_fd, e.name.data(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? st.st_mtim.tv_sec : 0;
      if (mtime < ctx.cut8) {
        files.keep(&Memo::codex, path);
        return;
      }
      auto state = files.state(&Memo::codex, path, open_child(e));
      if (!state || state->view().total < 1) return;
      const std::string_view role = codex_role(e.name);
      const Wide total = state->view().total;
      add_pair(totals.p8[CODEX], 0, total);
      totals.r8.add(role, total);
      if (mtime >= ctx.cut30) {
        add_pair(totals.p30[CODEX], 0, total);
        totals.r30.add(role, total);
      }
      totals.found = totals.any_found = true;
    });
  }

  if (!totals.found && logs_ok) {
    util::for_each_child(*places.logs, [&](const util::DirEntry& e) {
      if (e.type != util::EntryType::Regular || !has_log_extension(e.name)) return;
      auto state = files.state(&Memo::usage, child_path(*places.logs, e.name), open_child(e));
      if (!state) return;
      for (std::size_t i = 0; i < PROVIDERS; ++i)
        add_pair(totals.p8[i], state->view().sums[i].first, state->view().sums[i].second);
      if (state->view().marker) totals.any_found = true;
    });
  }

  files.done();
  return result_of(totals);
}

std::optional<std::filesystem::path> state_path(const char* sub) {
  auto r = quarnel_workspace_state::workspace_state_path(sub);
  if (!r) return std::nullopt;
  return std::move(r).value();
}

}  // namespace

std::optional<std::string_view> classify_model(std::string_view model) {
  const int i = provider_of(model);
  if (i < 0) return std::nullopt;
  return roster::PROVIDERS[static_cast<std::size_t>(i)].name;
}

std::optional<std::filesystem::path> session_jsonl_for_role(const std::filesystem::path& project_dir,
                                                            std::string_view role) {
  const auto signals = state_path("signals");
  const auto home = quarnel_base::home_dir();
  if (!signals || !home) return std::nullopt;
  return log_activity::session_transcript(log_activity::transcripts_dir(*home, project_dir), *signals, role);
}

Json empty_result() { return result_of(Totals{}); }

Json scan_at(const Places& places, std::int64_t now) {
  return scan_at(places, now, std::chrono::steady_clock::now());
}

Json scan_at(const Places& places, std::int64_t now, std::chrono::steady_clock::time_point clock) {
  return run(places, now, true, clock);
}

Json scan_uncached(const Places& places, std::int64_t now) { return run(places, now, false, {}); }

std::size_t remembered_records() {
  std::size_t n = 0;
  memo().transcripts.each([&](const FileState<TranscriptPart>& s) { n += s.view().records; });
  return n;
}

Json scan(const std::filesystem::path& project_dir) {
  try {
    Places places;
    places.signals = state_path("signals");
    if (const auto home = quarnel_base::home_dir())
      places.transcripts = log_activity::transcripts_dir(*home, project_dir);
    places.logs = state_path("logs");
    if (!places.logs) places.logs = project_dir / ".quarnel" / "logs";
    return scan_at(places, quarnel_base::now_unix_secs());
  } catch (const std::exception& e) {
    quarnel_base::warn_once(std::string("token scan failed: ") + e.what());
    return empty_result();  // a source never fails: a failure reads as the zero shape
  }
}

}  // namespace quarnel_core::sources::tokens
