#include "quarnel-core/sources/events.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "quarnel-base/testing/child_run.hpp"
#include "quarnel-base/testing/scoped_env.hpp"
#include "quarnel-base/testing/temp_dir.hpp"
#include "quarnel-base/text.hpp"
#include "quarnel-base/time.hpp"

namespace quarnel_core::sources::events {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::int64_t NOW = 1765800000;

std::string rfc3339(std::int64_t t) {
  const time_t tt = static_cast<time_t>(t);
  tm parts{};
  ::gmtime_r(&tt, &parts);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return buf;
}

// One event line, dated `age` seconds before NOW.
std::string event(std::int64_t age, const std::string& kind) {
  return R"({"at":")" + rfc3339(NOW - age) + R"(","kind":")" + kind + R"("})";
}

std::string repeat(const std::string& line, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += line + "\n";
  return out;
}

class EventLog : public testing::Test {
 protected:
  void write(const std::string& bytes) { std::ofstream(log_, std::ios::binary) << bytes; }
  Json scan() { return scan_file(log_, NOW); }
  Json window(std::int64_t since) { return scan_window_file(log_, since); }

  quarnel_base::testing::TempDir tmp_;
  fs::path log_ = tmp_ / "events.jsonl";
};

Json entries(std::initializer_list<std::pair<const char*, int>> list) {
  Json out = Json::array();
  for (const auto& [kind, n] : list) out.push_back(Json{{"kind", kind}, {"n", n}});
  return out;
}

// The rates are one-decimal doubles even at zero; only a log that cannot be read gives the
// integer zeros.
TEST_F(EventLog, RatesRoundHalvesAwayAndKeepTheirNumberKind) {
  struct Case {
    const char* name;
    std::string log;
    const char* want;  // per_min_1h, per_min_30m as printed
  } cases[] = {
      {"three in the hour", repeat(event(3000, "a"), 3), "[0.1,0.0]"},
      {"two in the hour", repeat(event(3000, "a"), 2), "[0.0,0.0]"},
      {"45 in the half hour", repeat(event(60, "a"), 45), "[0.8,1.5]"},
      {"none in the hour", repeat(event(7200, "a"), 5), "[0.0,0.0]"},
      {"empty log", "", "[0.0,0.0]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.log);
    const Json r = scan();
    EXPECT_EQ(Json::array({r["per_min_1h"], r["per_min_30m"]}).dump(), c.want);
  }
  fs::remove(log_);
  EXPECT_EQ(scan().dump(), R"({"per_min_1h":0,"per_min_30m":0,"errors_1h":0,"total_1h":0,"top_kinds_1h":[],)"
                           R"("top_error_kinds_1h":[]})");
}

// Each row: 30 events at one age, so the half hour's rate shows whether they fell inside it.
TEST_F(EventLog, WindowsIncludeTheirStartAndTheFuture) {
  struct Case {
    std::int64_t age;
    std::int64_t in_hour;
    double per_min_30m;
  } cases[] = {
      {3600, 30, 0.0}, {3601, 0, 0.0}, {1800, 30, 1.0}, {1801, 30, 0.0}, {0, 30, 1.0}, {-600, 30, 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.age);
    write(repeat(event(c.age, "a"), 30));
    const Json r = scan();
    EXPECT_EQ(r["total_1h"], c.in_hour);
    EXPECT_EQ(r["per_min_30m"], c.per_min_30m);
  }
  write(event(100, "before") + "\n" + event(99, "at") + "\n" + event(-5, "future") + "\n");
  EXPECT_EQ(window(NOW - 99)["by_kind"], (Json{{"at", 1}, {"future", 1}}));
}

// The last 800,000 bytes: a longer log loses the line the cut falls into, even when the cut
// falls exactly where that line starts.
TEST_F(EventLog, TailCutDropsTheFirstLineOfALongerLog) {
  std::string body = event(60, "first") + "\n" + event(60, "second") + "\n";
  const std::string filler = event(60, "fill");
  while (body.size() + 2 * (filler.size() + 1) + 100 <= TAIL_BYTES) body += filler + "\n";
  // The last line takes the bytes left over inside a string of its own.
  const std::string last_start = R"({"at":")" + rfc3339(NOW - 60) + R"(","kind":"last","pad":")";
  const std::size_t pad = TAIL_BYTES - body.size() - last_start.size() - 3;
  body += last_start + std::string(pad, 'x') + "\"}\n";
  ASSERT_EQ(body.size(), TAIL_BYTES);
  const auto kinds = [](const Json& r) {
    std::vector<std::string> out;
    for (const auto& e : r["top_kinds_1h"]) out.push_back(e["kind"]);
    return out;
  };
  struct Case {
    const char* prefix;
    bool first_counts;
  } cases[] = {{"", true}, {"\n", false}, {" ", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.prefix));
    write(c.prefix + body);
    const Json r = scan();
    const auto seen = kinds(r);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "first"), c.first_counts ? 1 : 0) << r.dump();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "second"), 1) << r.dump();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "last"), 1) << r.dump();
  }
}

// Every line that is not an event is passed over by both readers, which go on with the next.
TEST_F(EventLog, OnlyWholeJsonObjectsWithATimeAreEvents) {
  const std::string at = rfc3339(NOW - 60);
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  struct Line {
    std::string text;
    const char* counts_as;  // the kind it counts under, or nullptr
  } lines[] = {
      {R"({"at":")" + at + R"(","kind":"plain"})", "plain"},
      {"not json at all", nullptr},
      {R"({"kind":"no-time"})", nullptr},
      {R"({"at":"yesterday","kind":"bad-time"})", nullptr},
      {R"({"at":1765799940,"kind":"number-time"})", nullptr},
      {R"({"at":")" + at + R"(","kind":42})", "?"},
      {R"({"at":")" + at + R"("})", "?"},
      {R"({"at":")" + at + R"(","kind":"bad-utf8","x":")" + "\xff" + R"("})", nullptr},
      {R"({"at":")" + at + R"(","kind":"after-bad-utf8"})", "after-bad-utf8"},
      {R"([{"at":")" + at + R"(","kind":"array"}])", nullptr},
      {R"({"at":")" + at + R"(","kind":"trailing"} x)", nullptr},
      {R"({"at":")" + at + R"(","kind":"bad-atom","x":tru})", nullptr},
      {R"({"at":")" + at + R"(","kind":"bad-escape","x":"\q"})", nullptr},
      {R"({"at":")" + at + R"(","kind":"unclosed","x":[1,2})", nullptr},
      {R"({"at":")" + at + R"(","kind":"nul","x":")" + std::string(1, '\0') + R"("})", nullptr},
      {"\xEF\xBB\xBF"
       R"({"at":")" +
           at + R"(","kind":"bom"})",
       nullptr},
      {R"({"at":")" + at + R"(","kind":"too-deep","x":)" + deep + "}", nullptr},
      {R"({"at":")" + at + R"(","kind":"big-number","n":123456789012345678901234567890})", "big-number"},
      {R"({"\u0061t":")" + at + R"(","\u006bind":"escaped-keys"})", "escaped-keys"},
      {R"({"at":")" + at + R"(","at":")" + rfc3339(NOW - 7200) + R"(","kind":"old-repeat"})", nullptr},
      {R"({"at":")" + rfc3339(NOW - 7200) + R"(","at":")" + at + R"(","kind":"new-repeat"})", "new-repeat"},
      {R"({"at":")" + at + R"(","kind":"x","kind":"last-kind"})", "last-kind"},
      {R"({"at":")" + at + R"(","at":7,"kind":"time-replaced"})", nullptr},
      {"  {\"at\":\"" + at + "\",\"kind\":\"crlf\"}\r", "crlf"},
      {"", nullptr},
      {"   ", nullptr},
  };
  std::string log;
  Json want = Json::object();
  for (const auto& l : lines) {
    log += l.text + "\n";
    if (l.counts_as) want[l.counts_as] = want.value(l.counts_as, 0) + 1;
  }
  log += R"({"at":")" + at + R"(","kind":"unterminated"})";
  want["unterminated"] = 1;

  write(log);
  const Json w = window(NOW - 3600);
  EXPECT_EQ(w["by_kind"], want) << w.dump();
  std::int64_t total = 0;
  for (const auto& [k, n] : want.items()) total += n.get<std::int64_t>();
  EXPECT_EQ(w["total"], total);
  EXPECT_EQ(scan()["total_1h"], total);
}

// Events per kind dated at or after `since`, read the plain way: each line on its own, by the
// system's own JSON reader.
Json plain_reading(const std::string& log, std::int64_t since) {
  Json out = Json::object();
  for (std::string_view line : quarnel_base::split_lines(log)) {
    const auto doc = quarnel_base::parse_json(line);
    const std::string* at = doc ? quarnel_base::get_str(*doc, "at") : nullptr;
    const auto ts = at ? quarnel_base::rfc3339_to_unix(*at) : std::nullopt;
    if (!ts || *ts < since) continue;
    const std::string* kind = quarnel_base::get_str(*doc, "kind");
    const std::string k = kind ? *kind : "?";
    out[k] = out.value(k, 0) + 1;
  }
  return out;
}

// The reader parses runs of lines as one stream of documents and falls back to other parsers
// line by line; a plain reading of every line with the system's own JSON reader must count the
// same, whatever a line was mangled into.
TEST_F(EventLog, CountsAsAPlainReadingOfEveryLine) {
  const std::string seeds[] = {
      R"({"at":"2025-12-15T11:40:00Z","kind":"a","x":[1,{"y":"z"}],"n":-1.5e3,"t":true,"f":null})",
      R"({"\u0061t":"2025-12-15T12:00:00+02:00","kind":"b\n"})",
      R"({"at":"2025-12-15T11:59:00Z","kind":"\ud800x","at":"2025-12-15T11:59:01Z","y":"\u0000"})"};
  const std::string bytes = "{}[]\":,\\ atkind0123456789.eE+-ntrufals\x01\xff\xc3\xa9\r\n";
  const std::int64_t since = NOW - 1800;
  std::mt19937 rng(11);
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  std::int64_t counted = 0;
  for (int round = 0; round < 20; ++round) {
    std::string log;
    for (int i = 0; i < 400; ++i) {
      std::string line = seeds[pick(3)];
      for (std::size_t edits = pick(4); edits > 0; --edits) {
        const std::size_t pos = pick(line.size() + 1);
        const char c = bytes[pick(bytes.size())];
        if (pos == line.size()) {
          line += c;
        } else if (rng() % 3 == 0) {
          line.erase(pos, 1 + pick(3));
        } else if (rng() % 2 == 0) {
          line.insert(pos, 1, c);
        } else {
          line[pos] = c;
        }
      }
      log += line + "\n";
    }
    const Json want = plain_reading(log, since);
    for (const auto& [k, n] : want.items()) counted += n.get<std::int64_t>();
    write(log);
    ASSERT_EQ(window(since)["by_kind"], want) << "round " << round;
  }
  EXPECT_GT(counted, 500);  // enough lines survive their edits to count
}

// A stream of documents knows no lines: a document over several lines, two on one line or one
// the fast parser will not take must not count as a reading line by line would not, wherever
// it falls among plain lines.
TEST_F(EventLog, AwkwardLinesAmongPlainOnesCountAsAPlainReading) {
  const std::string at = rfc3339(NOW - 60);
  const std::string ev = R"({"at":")" + at + R"(","kind":"inner"})";
  const std::string nul(1, '\0');
  struct Case {
    const char* name;
    std::string text;  // put between plain lines as it stands
  } cases[] = {
      {"array over three lines", "[\n" + ev + "\n]\n"},
      {"object over two lines", R"({"at":")" + at + "\",\n\"kind\":\"split\"}\n"},
      {"object with a blank line inside", R"({"at":")" + at + "\",\n\n\"kind\":\"split\"}\n"},
      {"two objects on one line", ev + " " + ev + "\n"},
      {"object then a number", ev + " 5\n"},
      {"number then an object", "5 " + ev + "\n"},
      {"scalar and array lines", "5\n\"x\"\n[1,2]\nnull\n"},
      {"invalid UTF-8", R"({"at":")" + at + R"(","kind":"bad","x":")" + "\xc3\x28" + "\"}\n"},
      {"NUL in a text", R"({"at":")" + at + R"(","kind":"nul","x":")" + nul + "\"}\n"},
      {"NUL between values", R"({"at":")" + at + R"(",)" + nul + R"("kind":"nul"})" + "\n"},
      {"NUL alone", nul + "\n"},
      {"too deep",
       R"({"at":")" + at + R"(","kind":"deep","x":)" + std::string(600, '[') + std::string(600, ']') + "}\n"},
      {"deep but allowed", R"({"at":")" + at + R"(","kind":"deep-ok","x":)" + std::string(100, '[') +
                               std::string(100, ']') + "}\n"},
      {"big number",
       R"({"at":")" + at + R"(","kind":"big","n":123456789012345678901234567890})" + std::string("\n")},
      {"huge line", R"({"at":")" + at + R"(","kind":"huge","pad":")" + std::string(3 << 20, 'h') + "\"}\n"},
      {"CRLF and stray CRs", ev + "\r\n" + ev + "\r\r\n\r\n" + R"({"at":")" + at + "\",\r\"kind\":\"cr\"}\n"},
      {"blank lines", "\n   \n\t\n"},
      {"escaped keys", R"({"\u0061t":")" + at + R"(","\u006bind":"esc"})" + std::string("\n")},
      {"repeated keys", R"({"at":")" + at + R"(","kind":"a","kind":7,"at":"late"})" + std::string("\n")},
      {"unclosed object", R"({"at":")" + at + R"(","kind":"open")" + std::string("\n")},
      {"unclosed text", R"({"at":")" + at + R"(","kind":"open)" + std::string("\n")},
      {"byte order mark", "\xEF\xBB\xBF" + ev + "\n"},
  };
  std::string plain;
  for (int i = 0; i < 300; ++i) plain += event(60 + i % 7, i % 3 ? "plain" : "gate_failed") + "\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const int variant : {0, 1, 2}) {
      // Among plain lines, then at the end, then before an unterminated last line.
      std::string log = plain + c.text + (variant == 1 ? "" : plain);
      if (variant == 2) log += ev;
      write(log);
      EXPECT_EQ(window(NOW - 3600)["by_kind"], plain_reading(log, NOW - 3600));
      // scan reads the tail from the line after the cut.
      std::string tail = log;
      if (tail.size() > TAIL_BYTES) {
        tail.erase(0, tail.size() - TAIL_BYTES);
        tail.erase(0, std::min(tail.size(), tail.find('\n') + 1));
      }
      std::int64_t total = 0;
      const Json in_tail = plain_reading(tail, NOW - 3600);
      for (const auto& [k, n] : in_tail.items()) total += n.get<std::int64_t>();
      EXPECT_EQ(scan()["total_1h"], total);
    }
  }
}

TEST_F(EventLog, TopKindsOrderByCountThenKindBytes) {
  std::string log;
  for (const auto& [kind, n] : std::vector<std::pair<std::string, int>>{{"beta", 4},
                                                                        {"omega", 1},
                                                                        {"gamma", 3},
                                                                        {"alpha", 4},
                                                                        {"delta", 2},
                                                                        {"epsilon", 1},
                                                                        {"gate_failed", 2},
                                                                        {"gate_failed_later", 2}})
    log += repeat(event(60, kind), n);
  write(log);
  const Json w = window(0);
  EXPECT_EQ(w["top_kinds"],
            entries({{"alpha", 4}, {"beta", 4}, {"gamma", 3}, {"delta", 2}, {"gate_failed", 2}}));
  EXPECT_EQ(w["by_kind"].size(), 8u);
  EXPECT_EQ(w["total"], 19);
  EXPECT_EQ(w["errors"], 2);  // compared exactly: gate_failed_later is no error kind
  EXPECT_EQ(w["since_ts"], 0);

  // A kind that is a prefix of another comes first.
  write(repeat(event(60, "ab"), 2) + repeat(event(60, "a"), 2) + repeat(event(60, "b"), 2));
  EXPECT_EQ(window(0)["top_kinds"], entries({{"a", 2}, {"ab", 2}, {"b", 2}}));
}

TEST_F(EventLog, ScanCountsTheHourAndItsErrorKinds) {
  std::string log = repeat(event(7200, "gate_failed"), 9);  // before the hour
  for (const auto& [kind, n] : std::vector<std::pair<std::string, int>>{{"progress", 6},
                                                                        {"claimed", 5},
                                                                        {"gate_failed", 4},
                                                                        {"patrol_alert", 3},
                                                                        {"stuck_resolved_auto", 2},
                                                                        {"agent_spawn_blocked", 1}})
    log += repeat(event(600, kind), n);
  write(log);
  const Json r = scan();
  EXPECT_EQ(r["total_1h"], 21);
  EXPECT_EQ(r["errors_1h"], 10);
  EXPECT_EQ(r["top_kinds_1h"], entries({{"progress", 6},
                                        {"claimed", 5},
                                        {"gate_failed", 4},
                                        {"patrol_alert", 3},
                                        {"stuck_resolved_auto", 2}}));
  EXPECT_EQ(r["top_error_kinds_1h"],
            entries({{"gate_failed", 4}, {"patrol_alert", 3}, {"stuck_resolved_auto", 2}}));
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"per_min_1h", "per_min_30m", "errors_1h", "total_1h",
                                            "top_kinds_1h", "top_error_kinds_1h"}));
}

// The whole log is read a chunk at a time: lines across chunk ends are read whole, and a line
// too long to hold is passed over without losing the next one.
TEST_F(EventLog, WindowReadsALongLogWholeLineByLine) {
  std::string log;
  std::int64_t n = 0;
  for (std::size_t i = 0; log.size() < (std::size_t{5} << 20); ++i, ++n) {
    log += R"({"at":")" + rfc3339(NOW - 60) + R"(","kind":"k","pad":")" + std::string(i % 997, 'p') + "\"}\n";
  }
  log +=
      R"({"at":")" + rfc3339(NOW - 60) + R"(","kind":"huge","pad":")" + std::string(17 << 20, 'h') + "\"}\n";
  log += event(60, "after-huge") + "\n";
  write(log);
  const Json w = window(0);
  EXPECT_EQ(w["by_kind"], (Json{{"k", n}, {"after-huge", 1}}));
}

TEST_F(EventLog, UnreadableLogsGiveTheEmptyShapes) {
  const Json empty = Json::parse(R"({"since_ts":5,"total":0,"errors":0,"by_kind":{},"top_kinds":[]})");
  EXPECT_EQ(window(5), empty);  // missing
  fs::create_directory(log_);
  EXPECT_EQ(window(5), empty);
  EXPECT_EQ(scan(), zero_shape());
  fs::remove(log_);
  ASSERT_EQ(::mkfifo(log_.c_str(), 0600), 0);
  // A FIFO that no one writes would hold a reader that waits for it.
  EXPECT_EQ(quarnel_base::testing::child_output(
                quarnel_base::testing::run_in_child(20s, [&] { return scan().dump() + window(5).dump(); })),
            zero_shape().dump() + empty.dump());
}

TEST_F(EventLog, PublicReadersFindTheLogUnderTheStateRoot) {
  fs::create_directories(tmp_ / "root" / "bus");
  std::ofstream(tmp_ / "root" / "bus" / "events.jsonl")
      << repeat(R"({"at":")" + rfc3339(quarnel_base::now_unix_secs() - 10) + R"(","kind":"gate_failed"})", 3);
  quarnel_base::testing::ScopedEnv env;
  env.set("QUARNEL_STATE_ROOT_OVERRIDE", (tmp_ / "root").string());
  env.set("QUARNEL_TEST_ALLOW_TMPDIR", "1");
  EXPECT_EQ(events::scan("unused")["errors_1h"], 3);
  EXPECT_EQ(scan_window(0)["errors"], 3);
  env.set("QUARNEL_STATE_ROOT_OVERRIDE", "/");
  EXPECT_EQ(events::scan("unused"), zero_shape());
  EXPECT_EQ(scan_window(7), empty_window(7));
}

// ---- The window kept between calls ----

void append_to(const fs::path& p, std::string_view bytes) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// Writes over bytes of the file where they stand and puts its times back, so only its change
// time tells.
void rewrite_at(const fs::path& p, std::size_t at, std::string_view bytes) {
  struct stat before {};
  ASSERT_EQ(::stat(p.c_str(), &before), 0);
  const int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)),
            static_cast<ssize_t>(bytes.size()));
  ::close(fd);
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// A new file renamed over the log.
void replace_with(const fs::path& p, std::string_view bytes) {
  const fs::path next = p.string() + ".next";
  std::ofstream(next, std::ios::binary) << bytes;
  fs::rename(next, p);
}

class KeptWindow : public EventLog {
 protected:
  // The kept reading, checked against a reading of the whole log; the bytes it read.
  std::uint64_t kept(std::int64_t since, std::int64_t now) {
    const std::uint64_t before = window_bytes_read();
    const Json got = scan_window_kept(log_, since, now);
    EXPECT_EQ(got.dump(), window(since).dump());
    return window_bytes_read() - before;
  }
  fs::path link_ = tmp_ / "events-link.jsonl";
};

// Whatever the writers did, the kept reading gives what a reading of the whole log gives: logs
// appended to a byte or a few lines at a time (so a last line often lacks its end), cut,
// replaced, written over in place with their times put back, written through another link;
// watermarks that stay, move to the moment looked, move back or between.
TEST_F(KeptWindow, EqualsAWholeReadingWhateverTheWritersDo) {
  const char* kinds[] = {"a", "b", "gate_failed", "patrol_alert", "ccc"};
  for (const unsigned seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    std::int64_t now = NOW, since = NOW - 60;
    std::string pending;  // bytes still to be appended
    const auto line = [&] {
      const std::string at = rfc3339(now - 30 + static_cast<std::int64_t>(pick(40)));
      const std::string frac = pick(2) ? at.substr(0, 19) + "." + std::to_string(pick(1000)) + "Z" : at;
      const std::string ev = R"({"at":")" + frac + R"(","kind":")" + kinds[pick(5)] + "\"}";
      switch (pick(10)) {
        case 0:
          return std::string("not json\n");
        case 1:
          return ev.substr(0, ev.size() - 2) + "\xff\"}\n";
        case 2:
          return ev + "\r\n";
        default:
          return ev + "\n";
      }
    };
    const auto take = [&](std::size_t n) {
      while (pending.size() < n) pending += line();
      std::string out = pending.substr(0, n);
      pending.erase(0, n);
      return out;
    };
    // Logs longer than what the proof of a kept prefix looks at, so only the change time tells
    // of a byte written over in their middle.
    const auto bulk = [&] { return take(12000 + pick(4000)); };
    write(bulk());
    fs::create_hard_link(log_, link_);
    for (int step = 0; step < 300; ++step) {
      const std::size_t size = fs::file_size(log_);
      const std::size_t op = pick(100);
      std::string what;
      if (op < 30) {
        what = "a byte appended";
        append_to(log_, take(1));
      } else if (op < 55) {
        what = "bytes appended";
        append_to(log_, take(1 + pick(300)));
      } else if (op < 62) {
        what = "bytes appended through another link";
        append_to(link_, take(1 + pick(300)));
      } else if (op < 66) {
        what = "written over in place, times put back";
        if (size > 0)
          rewrite_at(pick(2) ? log_ : link_, pick(size), std::string(1, "0189abz{\"\n"[pick(10)]));
      } else if (op < 68) {
        what = "cut";
        fs::resize_file(log_, pick(size + 1));
      } else if (op < 70) {
        what = "cut and written again, longer";
        fs::resize_file(log_, pick(size + 1));
        append_to(log_, bulk());
      } else if (op < 72) {
        what = "replaced";
        replace_with(log_, pick(2) ? bulk() : take(pick(600)));
        fs::remove(link_);
        fs::create_hard_link(log_, link_);
      } else if (op < 82) {
        what = "the watermark moved to the moment looked";
        since = now;
      } else if (op < 86) {
        what = "the watermark moved back";
        since -= static_cast<std::int64_t>(pick(30));
      } else if (op < 90) {
        what = "the watermark moved forward a little";
        since += static_cast<std::int64_t>(pick(10));
      } else {
        what = "the clock moved";
        now += static_cast<std::int64_t>(pick(6));
      }
      SCOPED_TRACE(testing::Message() << "step " << step << ": " << what);
      kept(since, now);
      if (HasFailure()) return;
    }
    fs::remove(link_);
  }
}

// What is read at each call: what came since the call before, and the whole log only when what
// was kept cannot tell the window.
TEST_F(KeptWindow, ReadsOnlyWhatCameSinceUnlessItCannotTell) {
  const std::string first = repeat(event(100, "a"), 400) + repeat(event(50, "gate_failed"), 2);
  const std::string line = event(10, "b") + "\n";
  const std::string huge =
      R"({"at":")" + rfc3339(NOW) + R"(","kind":"huge","pad":")" + std::string(17 << 20, 'h');
  std::size_t size = 0;
  struct Step {
    const char* name;
    std::function<void()> change;
    std::int64_t since, now;
    std::function<std::uint64_t()> bytes;  // what the call should read
  } steps[] = {
      {"first reading", [&] { write(first); }, NOW - 3600, NOW, [&] { return size; }},
      {"nothing new", [] {}, NOW - 3600, NOW, [] { return 0u; }},
      {"a line appended", [&] { append_to(log_, line); }, NOW - 3600, NOW, [&] { return line.size(); }},
      {"half a line", [&] { append_to(log_, line.substr(0, 20)); }, NOW - 3600, NOW, [] { return 20u; }},
      {"its rest: the half read again", [&] { append_to(log_, line.substr(20)); }, NOW - 3600, NOW,
       [&] { return line.size(); }},
      {"watermark moved to the moment looked", [] {}, NOW, NOW + 5, [] { return 0u; }},
      {"the same watermark, later", [&] { append_to(log_, event(-30, "future") + "\n"); }, NOW, NOW + 10,
       [&] { return event(-30, "future").size() + 1; }},
      {"a watermark after it, in what is kept per second", [] {}, NOW + 10, NOW + 12, [] { return 0u; }},
      {"a watermark back before it", [] {}, NOW - 60, NOW + 12, [&] { return size; }},
      {"a watermark between it and the moment kept", [] {}, NOW - 30, NOW + 12, [&] { return size; }},
      {"written over in place, times put back",
       [&] { rewrite_at(log_, first.find(R"("kind":"a")", first.size() / 2) + 8, "c"); }, NOW - 30, NOW + 12,
       [&] { return size; }},
      {"appended through another link",
       [&] {
         fs::create_hard_link(log_, link_);
         append_to(link_, line);
       },
       NOW - 30, NOW + 12, [&] { return line.size(); }},
      {"cut", [&] { fs::resize_file(log_, first.size()); }, NOW - 30, NOW + 12, [&] { return size; }},
      {"cut to nothing and written again, longer", [&] { write(repeat(event(20, "b"), 500)); }, NOW - 30,
       NOW + 12, [&] { return size; }},
      {"replaced", [&] { replace_with(log_, first + line); }, NOW - 30, NOW + 12, [&] { return size; }},
      {"a line past the cap, without its end", [&] { append_to(log_, huge); }, NOW - 30, NOW + 12,
       [&] { return huge.size(); }},
      {"its end and one more line", [&] { append_to(log_, "\"}\n" + line); }, NOW - 30, NOW + 12,
       [&] { return huge.size() + 3 + line.size(); }},
      {"nothing new after it", [] {}, NOW - 30, NOW + 12, [] { return 0u; }},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    s.change();
    size = fs::file_size(log_);
    EXPECT_EQ(kept(s.since, s.now), s.bytes());
  }
}

// Events dated in the future, each in a second of its own, pass what is kept per second: the
// window is then kept for its own start time alone.
TEST_F(KeptWindow, PastItsCapPerSecondItKeepsItsOwnStartTime) {
  std::string log;
  for (std::size_t i = 0; i < WINDOW_SECOND_COUNTS_KEPT + 10; ++i)
    log += event(-static_cast<std::int64_t>(i), "f") + "\n";
  write(log);
  const std::uint64_t size = log.size();
  EXPECT_EQ(kept(NOW - 10, NOW), size);
  EXPECT_EQ(kept(NOW - 10, NOW + 5), 0u);
  append_to(log_, event(-1, "g") + "\n");
  EXPECT_EQ(kept(NOW - 10, NOW + 5), event(-1, "g").size() + 1);
  EXPECT_EQ(kept(NOW + 100, NOW + 5), fs::file_size(log_));
}

}  // namespace
}  // namespace quarnel_core::sources::events
