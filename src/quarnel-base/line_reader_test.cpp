#include "quarnel-base/line_reader.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "quarnel-base/testing/temp_dir.hpp"
#include "quarnel-base/unique_fd.hpp"

namespace quarnel_base {
namespace {

namespace fs = std::filesystem;
using quarnel_base::testing::TempDir;

void append(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::app) << bytes;
}

// What a reader hands out, one entry per line: the line, or "TOO LONG:" and its preview.
struct Collected {
  std::vector<std::string> lines;
  std::size_t most_held = 0;
};

LineReader::Sinks sinks_into(Collected& out, const LineReader& reader, bool runs) {
  LineReader::Sinks s;
  s.line = [&out, &reader](std::string_view l) {
    out.lines.emplace_back(l);
    out.most_held = std::max(out.most_held, reader.held_bytes());
  };
  s.too_long = [&out](std::string_view preview) { out.lines.push_back("TOO LONG:" + std::string(preview)); };
  if (runs) {
    s.lines = [&out](std::string_view run) {
      EXPECT_EQ(run.back(), '\n');
      while (!run.empty()) {
        const auto lf = run.find('\n');
        std::string_view l = run.substr(0, lf);
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        out.lines.emplace_back(l);
        run.remove_prefix(lf + 1);
      }
    };
  }
  return s;
}

// The plain reading of the whole text: split at line feeds, a "\r" before one removed, a line
// past the cap replaced by its preview, and a last line without a line end counted.
std::vector<std::string> plain_lines(const std::string& text, std::size_t cap, bool skip_first) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  if (skip_first) {
    const auto lf = text.find('\n');
    pos = lf == std::string::npos ? text.size() : lf + 1;
  }
  while (pos < text.size()) {
    auto lf = text.find('\n', pos);
    const bool ended = lf != std::string::npos;
    if (!ended) lf = text.size();
    std::string l = text.substr(pos, lf - pos);
    if (l.size() > cap) {
      out.push_back("TOO LONG:" + l.substr(0, LineReader::PREVIEW_BYTES));
    } else {
      if (ended && !l.empty() && l.back() == '\r') l.pop_back();
      out.push_back(l);
    }
    pos = lf + 1;
  }
  return out;
}

// Whatever the chunk size, the cap, the runs and the way the file grew between reads (torn
// lines, "\r\n" split across writes, lines past the cap), the lines handed out are those of a
// plain reading of the whole file.
TEST(LineReader, IncrementalReadsEqualAPlainReading) {
  TempDir dir;
  std::mt19937 rng(20261216);
  const char alphabet[] = {'a', 'b', '\n', '\r', '{', '"', 'z', '\n'};
  for (int round = 0; round < 300; ++round) {
    const fs::path file = dir / ("log" + std::to_string(round));
    std::string text;
    const std::size_t length = rng() % 3000;
    for (std::size_t i = 0; i < length; ++i) {
      // Now and then a long run without a line feed, so lines pass the cap.
      if (rng() % 200 == 0) {
        text.append(rng() % 700, 'x');
      } else {
        text.push_back(alphabet[rng() % sizeof alphabet]);
      }
    }
    const LineReader::Options options{1 + rng() % 300, 1 + rng() % 400, rng() % 2 ? 0u : 64u};
    const bool runs = rng() % 2 == 0;
    const bool skip_first = rng() % 4 == 0;
    LineReader reader(options);
    reader.restart(0, skip_first);
    Collected got;
    const auto sinks = sinks_into(got, reader, runs);
    std::ofstream(file, std::ios::binary);
    for (std::size_t written = 0; written < text.size();) {
      const std::size_t n = std::min<std::size_t>(text.size() - written, 1 + rng() % 500);
      append(file, text.substr(written, n));
      written += n;
      UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
      ASSERT_TRUE(fd);
      ASSERT_EQ(reader.read(fd.get(), written, sinks), LineReader::Step::Done);
      EXPECT_EQ(reader.offset(), written);
    }
    reader.finish(sinks);
    const auto label = "round " + std::to_string(round) + ", chunk " + std::to_string(options.chunk_bytes) +
                       ", cap " + std::to_string(options.max_line_bytes);
    EXPECT_EQ(got.lines, plain_lines(text, options.max_line_bytes, skip_first)) << label;
    EXPECT_LE(got.most_held, std::max(options.max_line_bytes, LineReader::PREVIEW_BYTES)) << label;
  }
}

// A line that never ends is held only up to the cap, however much of it arrives, and an
// unterminated last line counts only when the reader is told the file has ended.
TEST(LineReader, ALongUnterminatedLineIsHeldOnlyUpToTheCap) {
  TempDir dir;
  const fs::path file = dir / "log";
  std::ofstream(file, std::ios::binary) << "{\"a\":1}\n";
  LineReader reader({/*chunk_bytes=*/4096, /*max_line_bytes=*/100'000, /*padding=*/0});
  Collected got;
  const auto sinks = sinks_into(got, reader, false);
  std::size_t most_held = 0;
  const std::string piece(10'000, 'q');
  for (int i = 0; i < 100; ++i) {  // a million bytes without a line feed
    append(file, piece);
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(reader.read(fd.get(), fs::file_size(file), sinks), LineReader::Step::Done);
    most_held = std::max(most_held, reader.held_bytes());
  }
  EXPECT_EQ(got.lines, std::vector<std::string>{"{\"a\":1}"});
  EXPECT_LE(most_held, 100'000u);
  EXPECT_LE(reader.held_bytes(), LineReader::PREVIEW_BYTES);
  reader.finish(sinks);
  ASSERT_EQ(got.lines.size(), 2u);
  EXPECT_EQ(got.lines[1], "TOO LONG:" + piece.substr(0, LineReader::PREVIEW_BYTES));

  // The same with the shipped cap: a partial line below it is held whole, and it is a line
  // of its own once the file ends.
  const fs::path short_file = dir / "short";
  std::ofstream(short_file, std::ios::binary) << "{\"b\":2}\n{\"c\":";
  LineReader plain;
  Collected last;
  const auto last_sinks = sinks_into(last, plain, true);
  UniqueFd fd(::open(short_file.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(plain.read(fd.get(), fs::file_size(short_file), last_sinks), LineReader::Step::Done);
  EXPECT_EQ(last.lines, std::vector<std::string>{"{\"b\":2}"});
  EXPECT_EQ(plain.held_bytes(), 5u);
  plain.finish(last_sinks);
  EXPECT_EQ(last.lines, (std::vector<std::string>{"{\"b\":2}", "{\"c\":"}));
}

// A hole is read as zero bytes without reading it: a vast one is one too-long line in the
// memory of a preview, a small one stays part of its line.
TEST(LineReader, HolesAreCountedWithoutBeingRead) {
  TempDir dir;
  const fs::path file = dir / "log";
  std::ofstream(file, std::ios::binary) << "{\"n\":1}\nab";
  fs::resize_file(file, std::uint64_t{64} << 30);
  append(file, "\n{\"n\":2}\ncd");
  const auto small = fs::file_size(file);
  fs::resize_file(file, small + 5);
  append(file, "ef\n");
  LineReader reader;
  Collected got;
  const auto sinks = sinks_into(got, reader, true);
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(reader.read(fd.get(), fs::file_size(file), sinks), LineReader::Step::Done);
  ASSERT_EQ(got.lines.size(), 4u);
  EXPECT_EQ(got.lines[0], "{\"n\":1}");
  EXPECT_EQ(got.lines[1], "TOO LONG:ab" + std::string(LineReader::PREVIEW_BYTES - 2, '\0'));
  EXPECT_EQ(got.lines[2], "{\"n\":2}");
  EXPECT_EQ(got.lines[3], "cd" + std::string(5, '\0') + "ef");
  EXPECT_EQ(reader.held_bytes(), 0u);
  reader.finish(sinks);  // nothing held: the last line ended
  EXPECT_EQ(got.lines.size(), 4u);
}

// Started at the end of a file, the partial last line is held, so the line being written when
// the reader starts completes one line; nothing before it is handed out.
TEST(LineReader, RestartAtTheEndHoldsThePartialLastLine) {
  TempDir dir;
  const fs::path file = dir / "log";
  std::ofstream(file, std::ios::binary) << "{\"old\":1}\n{\"half\":";
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  LineReader reader({/*chunk_bytes=*/3, LineReader::MAX_LINE_BYTES, 0});
  ASSERT_TRUE(reader.restart_at_end(fd.get(), fs::file_size(file)));
  EXPECT_EQ(reader.offset(), fs::file_size(file));
  EXPECT_EQ(reader.held_bytes(), 8u);
  append(file, "2}\n");
  Collected got;
  ASSERT_EQ(reader.read(fd.get(), fs::file_size(file), sinks_into(got, reader, false)),
            LineReader::Step::Done);
  EXPECT_EQ(got.lines, std::vector<std::string>{"{\"half\":2}"});
}

}  // namespace
}  // namespace quarnel_base
