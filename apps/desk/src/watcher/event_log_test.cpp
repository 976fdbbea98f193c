#include "desk/src/watcher/event_log.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <random>

#include "desk/src/watcher/payloads.hpp"
#include "desk/src/watcher/test_util.hpp"
#include "quarnel-base/text.hpp"

namespace quarnel_desk::watcher {
namespace {

namespace fs = std::filesystem;
using quarnel_base::Json;
using testing::append_file;
using testing::replace_file;
using testing::TempDir;
using testing::write_file;

bool is_malformed(const Json& v) {
  return v.is_object() && v.value("kind", "") == "__desk_malformed_event_line";
}
// A malformed-line object stands for its preview: line numbers depend on how reads fall.
Json normalised(const Json& v) { return is_malformed(v) ? v["line_preview"] : v; }

struct EventLogTailTest : ::testing::Test {
  TempDir dir;
  fs::path log = dir / "bus/events.jsonl";
  EventLogTail tail{log};
};

TEST_F(EventLogTailTest, LinesPresentAtStartAreNeverRead) {
  write_file(log, "{\"n\":1}\n{\"n\":2}\n");
  tail.start();
  EXPECT_EQ(tail.offset(), 16u);
  EXPECT_TRUE(tail.read_new().empty());
  append_file(log, "{\"n\":3}\n");
  EXPECT_EQ(tail.read_new(), std::vector<Json>{Json::parse("{\"n\":3}")});
  EXPECT_EQ(tail.offset(), 24u);
}

TEST_F(EventLogTailTest, MissingLogStartsAtZeroAndIsReadWhenCreated) {
  tail.start();
  EXPECT_EQ(tail.offset(), 0u);
  EXPECT_TRUE(tail.read_new().empty());
  write_file(log, "1\n2\n");
  EXPECT_EQ(tail.read_new(), (std::vector<Json>{1, 2}));
  fs::remove(log);
  EXPECT_TRUE(tail.read_new().empty());
  EXPECT_EQ(tail.offset(), 0u);
  write_file(log, "3\n");
  EXPECT_EQ(tail.read_new(), std::vector<Json>{3});
}

TEST_F(EventLogTailTest, LineNumbersCountBlankLinesAndCarriageReturnsAreDropped) {
  tail.start();
  write_file(log, "1\r\n\n   \n{bad\r\n2\n\u00a0{worse}\n");
  auto got = tail.read_new();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], 1);
  EXPECT_EQ(got[1]["line_offset"], 3);
  EXPECT_EQ(got[1]["line_preview"], "{bad");
  EXPECT_EQ(got[2], 2);
  EXPECT_EQ(got[3]["line_offset"], 5);
  EXPECT_EQ(got[3]["line_preview"], "{worse}");
  // Numbers restart with every read.
  append_file(log, "\n{x\n");
  got = tail.read_new();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["line_offset"], 1);
}

TEST_F(EventLogTailTest, InvalidUtf8LineDoesNotDropTheRest) {
  tail.start();
  write_file(log, "1\n{\"a\":\"\xff\xfe\"}\n2\n");
  auto got = tail.read_new();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], 1);
  EXPECT_TRUE(is_malformed(got[1]));
  EXPECT_EQ(got[1]["line_offset"], 1);
  EXPECT_EQ(got[2], 2);
}

TEST_F(EventLogTailTest, TornLineIsHeldUntilItsLineFeed) {
  tail.start();
  write_file(log, "{\"kind\":\"a\"}\n{\"kind\":");
  EXPECT_EQ(tail.read_new(), std::vector<Json>{Json::parse(R"({"kind":"a"})")});
  EXPECT_TRUE(tail.read_new().empty());
  append_file(log, "\"b\"}\n");
  EXPECT_EQ(tail.read_new(), std::vector<Json>{Json::parse(R"({"kind":"b"})")});
  EXPECT_EQ(tail.held_bytes(), 0u);
}

TEST_F(EventLogTailTest, PartialLineAtStartCompletesOneEvent) {
  write_file(log, "{\"old\":1}\n{\"ki");
  tail.start();
  append_file(log, "nd\":\"c\"}\n");
  EXPECT_EQ(tail.read_new(), std::vector<Json>{Json::parse(R"({"kind":"c"})")});
}

TEST_F(EventLogTailTest, TruncationAndReplacementReadFromTheFirstByte) {
  write_file(log, "1\n2\n3\n");
  tail.start();
  fs::resize_file(log, 0);
  append_file(log, "4\n");
  EXPECT_EQ(tail.read_new(), std::vector<Json>{4});

  // Same length as what was read, but another file: only the inode tells.
  replace_file(log, "5\n");
  EXPECT_EQ(tail.read_new(), std::vector<Json>{5});

  // A partial line of the replaced file does not stick to the new file's first line.
  append_file(log, "{\"half");
  EXPECT_TRUE(tail.read_new().empty());
  replace_file(log, "6\n");
  EXPECT_EQ(tail.read_new(), std::vector<Json>{6});
}

// Truncating at every byte length, reading, then appending: what survived of the old content
// is read again from the first byte, a cut line is completed by the appended line feed, and
// nothing is lost or read twice.
TEST_F(EventLogTailTest, TruncationAtEveryLength) {
  const std::string content = "{\"a\":1}\n\n{\"b\":22}\r\n333\n";
  const std::string appended = "\n{\"new\":true}\n";
  for (std::size_t cut = 0; cut < content.size(); ++cut) {
    write_file(log, content);
    tail.start();
    fs::resize_file(log, cut);
    std::vector<Json> got;
    for (auto& v : tail.read_new()) got.push_back(normalised(v));
    append_file(log, appended);
    for (auto& v : tail.read_new()) got.push_back(normalised(v));
    std::vector<Json> want;
    const std::string whole = content.substr(0, cut) + appended;
    std::size_t n = 0;
    for (auto line : quarnel_base::split_lines(whole)) {
      if (auto v = parse_event_line(line, n++)) want.push_back(normalised(*v));
    }
    EXPECT_EQ(got, want) << "cut at " << cut;
    EXPECT_TRUE(tail.read_new().empty());
  }
}

// Makes the log's path unresolvable for a while (a loop of links where its folder was), as a
// folder being swapped does: the log is not gone, it just cannot be looked at.
struct PathOutage {
  fs::path dir, away;
  explicit PathOutage(const fs::path& log) : dir(log.parent_path()), away(dir.string() + ".away") {
    fs::rename(dir, away);
    fs::create_directory_symlink(dir.filename(), dir);
  }
  ~PathOutage() {
    fs::remove(dir);
    fs::rename(away, dir);
  }
  fs::path log_now(const fs::path& log) const { return away / log.filename(); }
};

// A seeded model of an agent writing its log: whole lines, lines written in two pieces with
// reads in between, blank, malformed and too-long lines, truncations, replacements (also two
// in a row, and after lines no read has seen yet) and reads while the path cannot be looked
// at. Every complete line is read exactly once, in order, and nothing else is; a line past
// the limit stands as its preview. Run over chunk sizes down to one byte.
TEST_F(EventLogTailTest, ModelOfRandomWrites) {
  struct Limits {
    std::size_t chunk, max_line;
  };
  const Limits limits[] = {
      {EventLogTail::CHUNK_BYTES, EventLogTail::MAX_LINE_BYTES}, {1, 100}, {7, 100}, {64, 300}};
  for (const auto& lim : limits) {
    for (unsigned seed = 1; seed <= 40; ++seed) {
      EventLogTail tail{log, lim.chunk, lim.max_line};
      std::mt19937 rng(seed);
      auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
      write_file(log, "{\"before\":true}\n");
      tail.start();
      int seq = 0;
      std::vector<Json> expected, got;
      std::string torn;  // the second piece of a line whose first piece is written already

      auto new_line = [&](std::vector<Json>& expect) {
        switch (pick(7)) {
          case 0:
            return std::string(pick(2) ? "" : " \t");
          case 1: {
            const std::string bad = "{bad " + std::to_string(seq++);
            expect.push_back(bad);  // stands for a malformed-line object with this preview
            return bad;
          }
          case 2: {
            Json v = {{"seq", seq++}, {"pad", std::string(static_cast<std::size_t>(50 + pick(300)), 'p')}};
            const std::string text = v.dump();
            expect.push_back(text.size() > lim.max_line ? Json(text.substr(0, 160)) : v);
            return text;
          }
          default: {
            Json v = {{"seq", seq++}, {"kind", "k"}};
            expect.push_back(v);
            return v.dump();
          }
        }
      };
      bool read_since_replaced = true;  // the reader holds the file now at the path
      auto read = [&] {
        for (auto& v : tail.read_new()) got.push_back(normalised(v));
        read_since_replaced = true;
      };

      for (int step = 0; step < 60; ++step) {
        const int op = pick(12);
        if (!torn.empty()) {
          // The writer finishes its line before it writes anything else.
          if (op < 5) {
            append_file(log, torn);
            torn.clear();
          } else {
            read();
          }
        } else if (op < 5) {
          std::string chunk;
          for (int k = 1 + pick(4); k > 0; --k) chunk += new_line(expected) + (pick(4) ? "\n" : "\r\n");
          append_file(log, chunk);
        } else if (op == 5) {
          const std::string line = new_line(expected) + "\n";
          const std::size_t at = static_cast<std::size_t>(pick(static_cast<int>(line.size())));
          append_file(log, line.substr(0, at));
          torn = line.substr(at);
        } else if (op == 6) {
          // Read what is there, then truncate: the reader must see the shorter file before it
          // grows past the old end again, or no reader could tell the difference.
          read();
          fs::resize_file(log, 0);
          read();
        } else if (op == 7 || op == 8) {
          // Replaced, from time to time twice in a row (the second file may then get the
          // first one's inode number); lines of the file the reader holds that no read has
          // seen yet are still read. A file replaced before any read opened it is read first:
          // what is written to it cannot be seen otherwise.
          if (!read_since_replaced) read();
          if (pick(2)) append_file(log, new_line(expected) + "\n");
          if (op == 8) replace_file(log, "");
          std::string fresh;
          for (int k = pick(3); k > 0; --k) fresh += new_line(expected) + "\n";
          replace_file(log, fresh);
          read_since_replaced = false;
        } else if (op == 9) {
          if (!read_since_replaced) read();  // as above: the file read through must be held
          PathOutage outage(log);
          append_file(outage.log_now(log), new_line(expected) + "\n");
          read();
          EXPECT_TRUE(tail.retry_due());
        } else {
          read();
        }
      }
      if (!torn.empty()) append_file(log, torn);
      read();
      ASSERT_EQ(got, expected) << "seed " << seed << ", chunk " << lim.chunk;
    }
  }
}

// A line past the limit is one malformed-line object however it arrives, without being held
// whole; at the limit it is still an ordinary line.
TEST_F(EventLogTailTest, LongLinesAtTheLimit) {
  constexpr std::size_t LIMIT = 64;
  const std::string at_limit = Json{{"k", std::string(LIMIT - 8, 'a')}}.dump();
  ASSERT_EQ(at_limit.size(), LIMIT);
  const std::string past = "{\"k\":\"" + std::string(5000, 'b') + "\"}";
  for (std::size_t chunk : {std::size_t{3}, std::size_t{64}, EventLogTail::CHUNK_BYTES}) {
    EventLogTail tail{log, chunk, LIMIT};
    write_file(log, "");
    tail.start();
    append_file(log, at_limit + "\n" + past.substr(0, 1000));
    std::size_t most_held = 0;
    std::vector<Json> got;
    auto sink = [&](Json v) {
      most_held = std::max(most_held, tail.held_bytes());
      got.push_back(std::move(v));
    };
    tail.read_new(sink);
    most_held = std::max(most_held, tail.held_bytes());
    append_file(log, past.substr(1000) + "\n{\"after\":1}\n");
    tail.read_new(sink);
    ASSERT_EQ(got.size(), 3u) << chunk;
    EXPECT_EQ(got[0], Json::parse(at_limit));
    EXPECT_TRUE(is_malformed(got[1]));
    EXPECT_EQ(got[1]["line_offset"], 0);
    EXPECT_EQ(got[1]["line_preview"], past.substr(0, 160));
    EXPECT_EQ(got[1]["parse_error"], "line is longer than 64 bytes");
    EXPECT_EQ(got[2], Json::parse(R"({"after":1})"));
    EXPECT_LE(most_held, 1024u) << chunk;
  }
}

// A log that grows by a vast hole (its length set far past its data) is passed without being
// read into memory: the hole is one too-long line, and what follows is read as usual.
TEST_F(EventLogTailTest, VastHoleIsPassedInBoundedMemory) {
  write_file(log, "{\"n\":1}\n");
  tail.start();
  fs::resize_file(log, std::uint64_t{64} << 30);
  append_file(log, "\n{\"n\":2}\n");
  std::size_t most_held = 0;
  std::vector<Json> got;
  tail.read_new([&](Json v) {
    most_held = std::max(most_held, tail.held_bytes());
    got.push_back(std::move(v));
  });
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(is_malformed(got[0]));
  EXPECT_EQ(got[1], Json::parse(R"({"n":2})"));
  EXPECT_LE(most_held, 1024u);
  EXPECT_EQ(tail.offset(), fs::file_size(log));
}

// A line already being written at start is held back whatever its length, also when finding
// its start means reading back over several chunks; one longer than the limit becomes one
// too-long object that still previews the line's own beginning.
TEST_F(EventLogTailTest, PartialLineAtStartOfAnyLength) {
  struct Case {
    std::size_t length, chunk, max_line;
    bool too_long;
  };
  const Case cases[] = {
      {100 * 1024, EventLogTail::CHUNK_BYTES, EventLogTail::MAX_LINE_BYTES, false},
      {3000, 512, EventLogTail::MAX_LINE_BYTES, false},
      {3000, 512, 1000, true},
  };
  for (const auto& c : cases) {
    EventLogTail t{log, c.chunk, c.max_line};
    const std::string head = "{\"kind\":\"";
    const std::string body = head + std::string(c.length - head.size(), 'z');
    write_file(log, "{\"old\":1}\n" + body);
    t.start();
    append_file(log, "\"}\n{\"next\":1}\n");
    auto got = t.read_new();
    ASSERT_EQ(got.size(), 2u) << c.length;
    if (c.too_long) {
      EXPECT_TRUE(is_malformed(got[0]));
      EXPECT_EQ(got[0]["line_preview"], body.substr(0, 160));
    } else {
      EXPECT_EQ(got[0], Json::parse(body + "\"}"));
    }
    EXPECT_EQ(got[1], Json::parse(R"({"next":1})"));
  }
}

// Replaced twice between two reads: the second file usually gets the inode number of the one
// that was read, and must still not be taken for it. Lines written to the old file before it
// was replaced are read too.
TEST_F(EventLogTailTest, ReplacedTwiceBetweenReads) {
  write_file(log, "{\"n\":0}\n");
  tail.start();
  for (int round = 1; round <= 20; ++round) {
    append_file(log, "{\"old\":" + std::to_string(round) + "}\n");
    replace_file(log, "");
    const std::string fresh =
        "{\"n\":" + std::to_string(round) + ",\"pad\":\"" + std::string(40, 'x') + "\"}\n";
    replace_file(log, fresh + fresh);
    const Json line = Json::parse(fresh);
    EXPECT_EQ(tail.read_new(), (std::vector<Json>{Json{{"old", round}}, line, line})) << round;
  }
}

// A failure to look at the path keeps the offset: nothing is read twice once the path is back,
// and lines written meanwhile are read through the open file.
TEST_F(EventLogTailTest, TransientFailureKeepsTheOffset) {
  write_file(log, "{\"n\":1}\n");
  tail.start();
  {
    PathOutage outage(log);
    append_file(outage.log_now(log), "{\"n\":2}\n");
    EXPECT_EQ(tail.read_new(), (std::vector<Json>{Json{{"n", 2}}}));
    EXPECT_TRUE(tail.retry_due());
  }
  append_file(log, "{\"n\":3}\n");
  EXPECT_EQ(tail.read_new(), (std::vector<Json>{Json{{"n", 3}}}));
  EXPECT_FALSE(tail.retry_due());
}

// Only a regular file is read: a FIFO, a folder or a device at the log's path counts as no
// log (nothing blocks, the offset starts over); a link to a regular file is followed.
TEST_F(EventLogTailTest, OnlyARegularFileIsRead) {
  write_file(log, "{\"n\":1}\n");
  tail.start();
  using Make = std::function<void()>;
  const std::pair<const char*, Make> cases[] = {
      {"fifo", [&] { ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0); }},
      {"folder", [&] { fs::create_directory(log); }},
      {"device", [&] { fs::create_symlink("/dev/zero", log); }},
  };
  for (const auto& [name, make] : cases) {
    fs::remove_all(log);
    make();
    EXPECT_TRUE(tail.read_new().empty()) << name;
    EXPECT_EQ(tail.offset(), 0u) << name;
    fs::remove_all(log);
    write_file(dir / "elsewhere.jsonl", "{\"via\":\"link\"}\n");
    fs::create_symlink(dir / "elsewhere.jsonl", log);
    EXPECT_EQ(tail.read_new(), (std::vector<Json>{Json{{"via", "link"}}})) << name;
  }
  // A log missing at start and a FIFO at start: nothing blocks.
  fs::remove_all(log);
  ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
  EventLogTail fresh{log};
  fresh.start();
  EXPECT_EQ(fresh.offset(), 0u);
  EXPECT_TRUE(fresh.read_new().empty());
}

}  // namespace
}  // namespace quarnel_desk::watcher
