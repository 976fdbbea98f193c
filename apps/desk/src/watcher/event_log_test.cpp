#include "desk/src/watcher/event_log.hpp"

#include <gtest/gtest.h>

#include <random>

#include "desk/src/watcher/payloads.hpp"
#include "desk/src/watcher/test_util.hpp"
#include "quarnel-core/util/text.hpp"

namespace quarnel_desk::watcher {
namespace {

namespace fs = std::filesystem;
using quarnel_core::Json;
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
    for (auto line : quarnel_core::util::split_lines(whole)) {
      if (auto v = parse_event_line(line, n++)) want.push_back(normalised(*v));
    }
    EXPECT_EQ(got, want) << "cut at " << cut;
    EXPECT_TRUE(tail.read_new().empty());
  }
}

// A seeded model of an agent writing its log: whole lines, lines written in two pieces with
// reads in between, blank and malformed lines, truncations and replacements. Every complete
// line is read exactly once, in order, and nothing else is.
TEST_F(EventLogTailTest, ModelOfRandomWrites) {
  for (unsigned seed = 1; seed <= 40; ++seed) {
    std::mt19937 rng(seed);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    write_file(log, "{\"before\":true}\n");
    tail.start();
    int seq = 0;
    std::vector<Json> expected, got;
    std::string torn;  // the second piece of a line whose first piece is written already

    auto new_line = [&](std::vector<Json>& expect) {
      switch (pick(6)) {
        case 0:
          return std::string(pick(2) ? "" : " \t");
        case 1: {
          const std::string bad = "{bad " + std::to_string(seq++);
          expect.push_back(bad);  // stands for a malformed-line object with this preview
          return bad;
        }
        default: {
          Json v = {{"seq", seq++}, {"kind", "k"}};
          expect.push_back(v);
          return v.dump();
        }
      }
    };
    auto read = [&] {
      for (auto& v : tail.read_new()) got.push_back(normalised(v));
    };

    for (int step = 0; step < 60; ++step) {
      const int op = pick(10);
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
      } else if (op == 7) {
        std::string fresh;
        for (int k = pick(3); k > 0; --k) fresh += new_line(expected) + "\n";
        read();
        replace_file(log, fresh);
      } else {
        read();
      }
    }
    if (!torn.empty()) append_file(log, torn);
    read();
    ASSERT_EQ(got, expected) << "seed " << seed;
  }
}

}  // namespace
}  // namespace quarnel_desk::watcher
