// tokens-bench: the token-usage scan on seventeen large session transcripts and seventeen codex
// logs. The first scan (each in a process of its own, so nothing is kept from an earlier one)
// is measured against simdjson's own on-demand parse of the same bytes, read the same way:
// every transcript line parsed and its type read, every codex-log line found. Then 1 MB of new
// responses is appended across the transcripts and the scan runs again, as the next watcher
// push would; last, the scan at which every file falls due for its periodic whole read. Both
// sides run on a warm page cache.
//
//   tokens-bench [--rounds N] [--transcript-mb M] [--codex-mb M]
//
// The files are generated under TMPDIR and removed after.
#include <fcntl.h>
#include <simdjson.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/report.hpp"
#include "common/stats.hpp"
#include "quarnel-base/testing/temp_dir.hpp"
#include "quarnel-base/time.hpp"
#include "quarnel-base/unique_fd.hpp"
#include "quarnel-core/roster.hpp"
#include "quarnel-core/sources/tokens.hpp"

namespace {

namespace fs = std::filesystem;
namespace tokens = quarnel_core::sources::tokens;
using bench::Clock;
using bench::format;
using bench::ms_since;
using quarnel_base::Json;

std::string iso_ms(std::int64_t ms) {
  const std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[40];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::snprintf(buf + n, sizeof buf - n, ".%03dZ", static_cast<int>(ms % 1000));
  return buf;
}

// Transcript lines shaped like the agents' own: each response follows the tool result that led
// to it (a user line that carries the tool's output twice, the bulk of a transcript's bytes)
// and is written as one to three lines, one per content block, each repeating the response's
// message id, request id and usage.
class Writer {
 public:
  Writer(std::uint64_t seed, std::string session, std::string model)
      : rng_(seed), session_(std::move(session)), model_(std::move(model)) {}

  std::string response(std::int64_t t_ms) {
    std::string out;
    const std::string tool = "toolu_01" + token(22);
    const std::string body = prose(range(400, 12000), rng_() % 10 == 0);
    out +=
        R"({"parentUuid":")" + uuid() +
        R"(","isSidechain":false,"userType":"external","cwd":"/home/dev/project","sessionId":")" + session_ +
        R"(","version":"1.0.98","gitBranch":"main","type":"user","message":{"role":"user","content":[{"tool_use_id":")" +
        tool + R"(","type":"tool_result","content":")" + body + R"(","is_error":false}]},"uuid":")" + uuid() +
        R"(","timestamp":")" + iso_ms(t_ms - 2500) + R"(","toolUseResult":{"stdout":")" + body +
        R"(","stderr":"","interrupted":false,"isImage":false}})" + "\n";
    const std::string id = "msg_01" + token(22), request = "req_011C" + token(20);
    const std::string usage =
        R"("usage":{"input_tokens":)" + std::to_string(range(1, 40)) + R"(,"cache_creation_input_tokens":)" +
        std::to_string(range(0, 4000)) + R"(,"cache_read_input_tokens":)" +
        std::to_string(range(1000, 90000)) +
        R"(,"cache_creation":{"ephemeral_5m_input_tokens":0,"ephemeral_1h_input_tokens":0},"output_tokens":)" +
        std::to_string(range(1, 1500)) + R"(,"service_tier":"standard"})";
    for (std::int64_t block = range(1, 3); block > 0; --block) {
      const std::string content =
          rng_() % 2 ? R"({"type":"text","text":")" + prose(range(200, 1500), false) + "\"}"
                     : R"({"type":"tool_use","id":"toolu_01)" + token(22) +
                           R"(","name":"Bash","input":{"command":"cargo test -p ingest )" + token(8) +
                           R"(","description":")" + prose(range(40, 300), false) + "\"}}";
      out += R"({"parentUuid":")" + uuid() +
             R"(","isSidechain":false,"userType":"external","cwd":"/home/dev/project","sessionId":")" +
             session_ + R"(","version":"1.0.98","gitBranch":"main","message":{"id":")" + id +
             R"(","type":"message","role":"assistant","model":")" + model_ + R"(","content":[)" + content +
             R"(],"stop_reason":null,"stop_sequence":null,)" + usage + R"(},"requestId":")" + request +
             R"(","type":"assistant","uuid":")" + uuid() + R"(","timestamp":")" + iso_ms(t_ms) + "\"}\n";
    }
    return out;
  }

 private:
  std::int64_t range(std::int64_t lo, std::int64_t hi) {
    return lo + static_cast<std::int64_t>(rng_() % static_cast<std::uint64_t>(hi - lo + 1));
  }
  std::string token(std::size_t n) {
    static constexpr char ALNUM[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    std::string s(n, '0');
    for (char& c : s) c = ALNUM[rng_() % 62];
    return s;
  }
  std::string uuid() { return token(8) + "-" + token(4) + "-" + token(4) + "-" + token(4) + "-" + token(12); }
  // Escaped text as a tool prints it; colour codes come out as \u escapes.
  std::string prose(std::int64_t n, bool coloured) {
    static constexpr std::string_view WORDS[] = {"running",
                                                 "test",
                                                 "ingest::retry",
                                                 "ok",
                                                 "FAILED",
                                                 "src/ingest/retry.rs:42",
                                                 "error[E0308]:",
                                                 "expected",
                                                 "found",
                                                 "let",
                                                 "mut",
                                                 "=>",
                                                 "fn",
                                                 "warning:",
                                                 "unused",
                                                 "0.42s",
                                                 "Compiling",
                                                 "the",
                                                 "clock",
                                                 "steps",
                                                 "backwards"};
    std::string s;
    while (static_cast<std::int64_t>(s.size()) < n) {
      if (coloured && rng_() % 12 == 0) s += "\\u001b[32m";
      s += WORDS[rng_() % std::size(WORDS)];
      s += rng_() % 9 == 0 ? "\\n" : " ";
    }
    return s;
  }

  std::mt19937_64 rng_;
  std::string session_, model_;
};

std::string codex_block(std::mt19937_64& rng, std::int64_t t_ms) {
  return "[" + iso_ms(t_ms) + "] codex exec --task T-" + std::to_string(rng() % 900 + 100) +
         "\nthinking: reading the task record and the failing test output\n"
         "exec: cargo test -p ingest retry:: (exit 0)\ntokens used\n" +
         std::to_string(rng() % 48 + 1) + "," + std::to_string(rng() % 900 + 100) + "\n";
}

// Writes responses to `path` until it holds `bytes`, dated evenly over the `span_ms` before end_ms.
void write_transcript(const fs::path& path, Writer& w, std::size_t bytes, std::int64_t end_ms,
                      std::int64_t span_ms) {
  std::size_t sample = 0;
  for (int i = 0; i < 50; ++i) sample += w.response(0).size();
  const auto count = static_cast<std::int64_t>(bytes / (sample / 50)) + 1;
  std::ofstream out(path, std::ios::binary);
  std::string buf;
  std::size_t written = 0;
  for (std::int64_t i = 0; written < bytes; ++i) {
    buf += w.response(end_ms - span_ms + std::min(i, count) * span_ms / count);
    if (buf.size() > (1u << 20)) {
      written += buf.size();
      out << buf;
      buf.clear();
    }
  }
  out << buf;
}

struct Workspace {
  std::unique_ptr<quarnel_base::testing::TempDir> dir;  // removed with what it holds at the end
  fs::path root;
  tokens::Places places;
  std::vector<fs::path> transcripts, codex_logs;
  std::vector<Writer> writers;
};

Workspace generate(std::size_t transcript_bytes, std::size_t codex_bytes, std::int64_t now) {
  Workspace ws;
  ws.dir = std::make_unique<quarnel_base::testing::TempDir>("tokens-bench");
  ws.root = ws.dir->path();
  const fs::path signals = ws.root / "state" / "signals", logs = ws.root / "state" / "logs";
  const fs::path dir = ws.root / "home" / ".claude" / "projects" / "-home-dev-project";
  for (const auto& p : {signals, logs, dir}) fs::create_directories(p);
  ws.places = {signals, dir, logs};
  static constexpr std::string_view MODELS[] = {"claude-sonnet-4-5-20250929", "claude-opus-4-1",
                                                "gpt-5-codex", "kimi-k2-0905", "glm-4.6"};
  std::mt19937_64 rng(7);
  std::size_t i = 0;
  for (const auto& role : quarnel_core::roster::ROSTER) {
    const std::string sid = format("%08zx-5e55-4a1d-9c0f-%012zx", i * 2654435761u, i);
    std::ofstream(signals / (std::string(role.id) + ".session_id")) << sid << "\n";
    ws.writers.emplace_back(100 + i, sid, std::string(MODELS[i % std::size(MODELS)]));
    ws.transcripts.push_back(dir / (sid + ".jsonl"));
    write_transcript(ws.transcripts.back(), ws.writers.back(), transcript_bytes, now * 1000 - 60'000,
                     7 * 3600'000 + 1800'000);
    ws.codex_logs.push_back(logs / (std::string(role.id) + "-codex.log"));
    std::ofstream log(ws.codex_logs.back(), std::ios::binary);
    std::string buf;
    for (std::int64_t t = (now - 8 * 3600) * 1000; buf.size() < codex_bytes; t += 1000)
      buf += codex_block(rng, t);
    log << buf;
    ++i;
  }
  return ws;
}

// The same files read as the scan reads them (bounded reads, whole lines), each transcript line
// parsed by simdjson's on-demand API and its type read, each codex-log line found.
double simdjson_ms(const Workspace& ws, std::size_t& lines) {
  constexpr std::size_t READ = 1 << 20;
  simdjson::ondemand::parser parser;
  std::vector<char> buf(READ * 2 + simdjson::SIMDJSON_PADDING);
  lines = 0;
  std::size_t typed = 0;
  const auto t0 = Clock::now();
  const auto each_line = [&](const fs::path& p, auto&& on_line) {
    const quarnel_base::UniqueFd file(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return;
    const int fd = file.get();
    std::size_t carry = 0;
    off_t pos = 0;
    for (;;) {
      if (buf.size() < carry + READ + simdjson::SIMDJSON_PADDING)
        buf.resize(carry + READ + simdjson::SIMDJSON_PADDING);
      const ssize_t n = ::pread(fd, buf.data() + carry, READ, pos);
      if (n <= 0) break;
      pos += n;
      const std::size_t have = carry + static_cast<std::size_t>(n);
      const char* p = buf.data();
      const char* end = p + have;
      for (;;) {
        const auto* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
        if (nl == nullptr) break;
        on_line(p, static_cast<std::size_t>(nl - p), static_cast<std::size_t>(buf.data() + buf.size() - p));
        ++lines;
        p = nl + 1;
      }
      carry = static_cast<std::size_t>(end - p);
      std::memmove(buf.data(), p, carry);
    }
  };
  for (const auto& p : ws.transcripts) {
    each_line(p, [&](const char* line, std::size_t len, std::size_t cap) {
      simdjson::ondemand::document doc;
      std::string_view type;
      if (parser.iterate(line, len, cap).get(doc) == simdjson::SUCCESS &&
          doc["type"].get_string().get(type) == simdjson::SUCCESS)
        typed += type.size();
    });
  }
  for (const auto& p : ws.codex_logs) each_line(p, [](const char*, std::size_t, std::size_t) {});
  const double ms = ms_since(t0);
  return typed > 0 ? ms : -1;
}

// A first scan in a process of its own: milliseconds, or -1 when the child failed.
double first_scan_ms(const tokens::Places& places, std::int64_t now) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  quarnel_base::UniqueFd read_end(fds[0]), write_end(fds[1]);
  const pid_t pid = ::fork();
  if (pid == 0) {
    read_end.reset();
    const auto t0 = Clock::now();
    const Json r = tokens::scan_at(places, now);
    double ms = ms_since(t0);
    if (r["any_found"] != true) ms = -1;
    (void)!::write(write_end.get(), &ms, sizeof ms);
    ::_exit(0);
  }
  write_end.reset();
  double ms = -1;
  if (pid < 0 || ::read(read_end.get(), &ms, sizeof ms) != sizeof ms) ms = -1;
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  return ms;
}

// How far apart the watcher's flushes come at the most often.
constexpr std::chrono::milliseconds FLUSH_WINDOW{120};

std::size_t total_bytes(const std::vector<fs::path>& files) {
  std::size_t n = 0;
  for (const auto& p : files) n += fs::file_size(p);
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  double transcript_mb = 50, codex_mb = 12;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--rounds"))
      rounds = std::max(1, std::atoi(argv[i + 1]));
    else if (!std::strcmp(argv[i], "--transcript-mb"))
      transcript_mb = std::atof(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--codex-mb"))
      codex_mb = std::atof(argv[i + 1]);
  }
  const std::int64_t now = quarnel_base::now_unix_secs();
  std::fprintf(stderr, "generating 17 transcripts of %.0f MB and 17 codex logs of %.1f MB...\n",
               transcript_mb, codex_mb);
  Workspace ws =
      generate(static_cast<std::size_t>(transcript_mb * 1e6), static_cast<std::size_t>(codex_mb * 1e6), now);
  const std::size_t tbytes = total_bytes(ws.transcripts), cbytes = total_bytes(ws.codex_logs);

  std::size_t lines = 0;
  simdjson_ms(ws, lines);  // warms the page cache
  std::vector<double> parse, first;
  for (int r = 0; r < rounds; ++r) {
    parse.push_back(simdjson_ms(ws, lines));
    first.push_back(first_scan_ms(ws.places, now));
  }
  const double parse_ms = bench::median(parse), first_ms = bench::median(first);

  // The kept states, then appends of about 1 MB across the transcripts, dated now. These scans
  // all come before any file is due for its whole read again; that read is measured after.
  const auto kept_at = std::chrono::steady_clock::now();
  Json r = tokens::scan_at(ws.places, now, kept_at);
  std::vector<double> appended, next, settled;
  std::size_t appended_bytes = 0;
  bool same = true;
  for (int round = 0; round < std::max(rounds, 5); ++round) {
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < ws.transcripts.size(); ++i) {
      std::string text;
      while (text.size() < (1u << 20) / ws.transcripts.size())
        text += ws.writers[i].response(now * 1000 - 1000);
      std::ofstream(ws.transcripts[i], std::ios::app | std::ios::binary) << text;
      bytes += text.size();
    }
    appended_bytes = bytes;
    auto t0 = Clock::now();
    r = tokens::scan_at(ws.places, now, kept_at);
    appended.push_back(ms_since(t0));
    // The scan above came within a tick of the file clock after the appends, so the next one,
    // a watcher's flush window later, reads those files whole again: a write in that tick could
    // have left their keys as they were. The one after it finds them settled.
    for (auto* samples : {&next, &settled}) {
      std::this_thread::sleep_for(FLUSH_WINDOW);
      t0 = Clock::now();
      tokens::scan_at(ws.places, now, kept_at);
      samples->push_back(ms_since(t0));
    }
    if (round == 0) same = r == tokens::scan_uncached(ws.places, now);
  }
  const double append_ms = bench::median(appended);

  // Every file falls due for its whole read at the same scan, as after a start: the worst scan
  // of each period, and what the periods cost a core on average.
  std::vector<double> whole;
  for (int round = 0; round < rounds; ++round) {
    const auto t0 = Clock::now();
    r = tokens::scan_at(ws.places, now, kept_at + (round + 1) * tokens::READ_EVERY_FILE_WHOLE_WITHIN);
    whole.push_back(ms_since(t0));
  }
  const double whole_ms = bench::median(whole);
  same = same && r == tokens::scan_uncached(ws.places, now);
  const double period_ms =
      std::chrono::duration<double, std::milli>(tokens::READ_EVERY_FILE_WHOLE_WITHIN).count();

  bench::Report report("token usage scan");
  report.note("transcripts", format("17 x %.1f MB, %zu lines", static_cast<double>(tbytes) / 17e6, lines));
  report.note("codex logs", format("17 x %.1f MB", static_cast<double>(cbytes) / 17e6));
  report.note("simdjson on-demand parse of the same bytes", format("%.0f ms", parse_ms));
  report.add("first scan", format("%.0f ms", first_ms), format("<= 1.3 x parse (%.0f ms)", 1.3 * parse_ms),
             first_ms > 0 && parse_ms > 0 ? std::optional(first_ms / parse_ms) : std::nullopt, 1.3);
  report.add(
      format("scan after %.2f MB appended across the transcripts", static_cast<double>(appended_bytes) / 1e6),
      format("%.2f ms", append_ms), "<= 15 ms", append_ms / 15, 1.0);
  report.note("the next scan, nothing changed (the files written just before the last one are read whole)",
              format("%.2f ms", bench::median(next)));
  report.note("scan with nothing changed, the files settled", format("%.2f ms", bench::median(settled)));
  report.add("scan when every file is due for its whole read", format("%.0f ms", whole_ms),
             format("<= 1.3 x parse (%.0f ms)", 1.3 * parse_ms),
             whole_ms > 0 && parse_ms > 0 ? std::optional(whole_ms / parse_ms) : std::nullopt, 1.3);
  report.note(format("the whole reads' share of one core (one per %.0f s)", period_ms / 1000),
              format("%.1f %%", 100 * whole_ms / period_ms));
  report.note("transcript records kept", format("%zu", tokens::remembered_records()));
  report.check("answers after appends and after the whole reads equal a full read",
               same ? "equal" : "differs", "equal", same);
  report.print();
  return report.missed() == 0 ? 0 : 1;
}
