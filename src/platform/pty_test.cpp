#include "platform/pty.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <thread>

#include "platform/process.hpp"
#include "quarnel-base/testing/scoped_env.hpp"
#include "quarnel-base/testing/temp_dir.hpp"

namespace quarnel_platform::pty {
namespace {

using namespace std::chrono_literals;

constexpr auto LIMIT = 20s;

// Reads until `done` holds over the output so far, the terminal ends, or `limit` passes (a
// watchdog then interrupts the read).
class Collector {
 public:
  explicit Collector(Reader& reader) : reader_(reader) {}

  std::string until(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds limit) {
    std::mutex mu;
    std::condition_variable cv;
    bool finished = false;
    std::thread watchdog([&] {
      std::unique_lock lock(mu);
      if (!cv.wait_for(lock, limit, [&] { return finished; })) reader_.interrupt();
    });
    std::array<std::uint8_t, 4096> buf{};
    while (!done(text_)) {
      auto n = reader_.read(buf);
      if (!n || *n == 0) break;
      largest_chunk_ = std::max(largest_chunk_, *n);
      text_.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    {
      std::lock_guard lock(mu);
      finished = true;
    }
    cv.notify_one();
    watchdog.join();
    return text_;
  }
  std::string to_end(std::chrono::milliseconds limit = LIMIT) {
    return until([](const std::string&) { return false; }, limit);
  }
  std::string containing(const std::string& needle, std::chrono::milliseconds limit = LIMIT) {
    return until([&](const std::string& t) { return t.find(needle) != std::string::npos; }, limit);
  }
  std::size_t largest_chunk() const { return largest_chunk_; }

 private:
  Reader& reader_;
  std::string text_;
  std::size_t largest_chunk_ = 0;
};

// A started program with its reader and writer; killed and reaped at the end unless the test
// reaped it.
struct Live {
  Started started;
  std::unique_ptr<Reader> reader;
  std::unique_ptr<Writer> writer;
  bool reaped = false;

  explicit Live(const Command& command, Size size = {24, 80}) {
    auto s = start(command, size);
    if (!s) {
      ADD_FAILURE() << "start failed: " << s.error().text;
      return;
    }
    started = std::move(*s);
    auto r = started.master->clone_reader();
    auto w = started.master->take_writer();
    EXPECT_TRUE(r.ok() && w.ok());
    if (r) reader = std::move(*r);
    if (w) writer = std::move(*w);
  }
  Live(const Live&) = delete;
  Live& operator=(const Live&) = delete;
  ~Live() {
    if (!started.child || reaped) return;
    started.child->kill();
    started.child->wait();
  }
  // The wait status; a program still running after LIMIT fails the test and is killed.
  int wait() {
    reaped = true;
    if (!started.child->ended_within(LIMIT)) {
      ADD_FAILURE() << "the program did not end within " << LIMIT.count() << " s";
      started.child->kill();
    }
    return started.child->wait();
  }
};

Command sh(const std::string& script) { return Command{"/bin/sh", {"-c", script}, {}, {}}; }

std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Pty, StartsTheProgramOnItsOwnControllingTerminal) {
  quarnel_base::testing::TempDir dir;
  Command c = sh("stty size; pwd; echo \"[$QN_SET][${QN_GONE-unset}]\"; exec </dev/tty && echo has-ctty");
  c.env = {{"QN_SET", "xterm-256color"}, {"QN_GONE", std::nullopt}};
  c.cwd = dir.path();
  quarnel_base::testing::ScopedEnv env;
  env.set("QN_GONE", "present");
  Live live(c, {33, 101});
  ASSERT_TRUE(live.reader);
  const std::string out = Collector(*live.reader).to_end();
  EXPECT_NE(out.find("33 101"), std::string::npos) << out;
  EXPECT_NE(out.find(dir.path().string()), std::string::npos) << out;
  EXPECT_NE(out.find("[xterm-256color][unset]"), std::string::npos) << out;
  EXPECT_NE(out.find("has-ctty"), std::string::npos) << out;
}

TEST(Pty, ResizeIsSeenByTheProgram) {
  Live live(sh("echo ready; read line; stty size"));
  ASSERT_TRUE(live.reader);
  Collector out(*live.reader);
  out.containing("ready");
  EXPECT_TRUE(live.started.master->resize({7, 132}));
  auto w = live.writer->write_some(bytes("\n"));
  ASSERT_TRUE(w.ok()) << w.error();
  EXPECT_EQ(*w, 1u);
  EXPECT_NE(out.to_end().find("7 132"), std::string::npos);
}

TEST(Pty, EveryByteArrivesBeforeTheEndOfTheTerminal) {
  Live live(sh("head -c 10000 /dev/zero | tr '\\0' x; exit 3"));
  ASSERT_TRUE(live.reader);
  Collector out(*live.reader);
  // The end is a read of nothing (the kernel's input/output error), not an error.
  const std::string text = out.to_end();
  EXPECT_EQ(std::count(text.begin(), text.end(), 'x'), 10000);
  EXPECT_LE(out.largest_chunk(), 4096u);
  const int status = live.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
}

TEST(Pty, AProgramThatCannotStartIsASpawnFailure) {
  quarnel_base::testing::TempDir dir;
  struct Case {
    Command command;
    std::string text;
  };
  const std::vector<Case> cases = {
      {Command{(dir / "missing").string(), {"-i"}, {}, {}}, "No such file or directory"},
      {Command{"", {}, {}, {}}, "No such file or directory"},
      {Command{"/bin/sh", {}, {}, dir / "no-such-folder"}, "No such file or directory"},
      {Command{dir.path().string(), {}, {}, {}}, "Permission denied"},
  };
  for (const auto& c : cases) {
    auto s = start(c.command, {24, 80});
    ASSERT_FALSE(s.ok()) << c.command.program;
    EXPECT_EQ(s.error().stage, StartError::Stage::Spawn) << c.command.program;
    EXPECT_EQ(s.error().text, c.text) << c.command.program;
  }
}

TEST(Pty, HangUpEndsAnInteractiveShellThatIgnoresTerminate) {
  Live live(Command{"/bin/bash", {"--norc", "--noprofile", "-i"}, {{"PS1", "ready$ "}}, {}});
  ASSERT_TRUE(live.reader);
  Collector out(*live.reader);
  out.containing("ready$ ");
  EXPECT_FALSE(live.started.child->ended_within(0ms));
  // A hang-up that lands between the prompt and the line editor's own signal handling is
  // deferred until input arrives, so it is sent again until one is taken.
  const auto until = std::chrono::steady_clock::now() + LIMIT;
  bool ended = false;
  while (!ended && std::chrono::steady_clock::now() < until) {
    live.started.child->hang_up();
    ended = live.started.child->ended_within(1s);
  }
  ASSERT_TRUE(ended);
  const int status = live.wait();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP) << status;
  // Reaped: the handle's signals reach nothing from now on.
  live.started.child->hang_up();
  live.started.child->kill();
}

// The descriptors that name the pair or its helpers in /proc/<pid>/fd listings.
const std::regex PAIR_LINK(R"(ptmx|/dev/pts/|eventfd|pidfd)");

TEST(Pty, NoDescriptorOfThePairReachesAnotherProgram) {
  Live live(sh("ls -l /proc/self/fd; echo listed; read line"));
  ASSERT_TRUE(live.reader);
  Collector out(*live.reader);
  const std::string own = out.containing("listed");
  // The started program holds the terminal side on its standard descriptors and nothing else.
  const std::regex link(R"( (\d+) -> (\S+))");
  for (std::sregex_iterator it(own.begin(), own.end(), link), end; it != end; ++it) {
    const std::string fd = (*it)[1], target = (*it)[2];
    if (fd == "0" || fd == "1" || fd == "2") {
      EXPECT_TRUE(target.starts_with("/dev/pts/")) << own;
    } else {
      EXPECT_FALSE(std::regex_search(target, PAIR_LINK)) << own;
    }
  }
  // A program started later, while the terminal, its reader and its writer are all open.
  process::Spec spec;
  spec.argv = {"ls", "-l", "/proc/self/fd"};
  spec.time_limit = 10s;
  auto later = process::run(spec);
  ASSERT_TRUE(later.ok()) << later.error();
  EXPECT_FALSE(std::regex_search(later->out, PAIR_LINK)) << later->out;
}

TEST(Pty, WriterTakesWhatTheTerminalHoldsWithoutWaiting) {
  // Raw input, so the terminal holds what it is given instead of dropping what overflows a line.
  Live live(sh("stty raw -echo; echo ready; exec sleep 30"));
  ASSERT_TRUE(live.writer);
  Collector(*live.reader).containing("ready");
  const std::string big(1 << 20, 'a');
  auto taken = live.writer->write_some(bytes(big));
  ASSERT_TRUE(taken.ok()) << taken.error();
  EXPECT_GT(*taken, 0u);
  EXPECT_LT(*taken, big.size());
  // Full: a write then takes nothing, and does not wait (the terminal may still move a little of
  // what it holds along, so a few more writes can take a few more bytes first).
  bool full = false;
  for (int i = 0; i < 100 && !full; ++i) {
    auto more = live.writer->write_some(bytes(big));
    ASSERT_TRUE(more.ok()) << more.error();
    full = *more == 0;
  }
  EXPECT_TRUE(full);
  // Once interrupted, a wait for room ends at once, whether room has come or not.
  live.writer->interrupt();
  EXPECT_FALSE(live.writer->wait_for_room());
  EXPECT_FALSE(live.writer->wait_for_room());
  EXPECT_TRUE(live.writer->flush());
  auto again = live.started.master->take_writer();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "the writer was already taken");
}

TEST(Pty, WriterDoesNotWaitOnATerminalThatHasEnded) {
  Live live(sh("exit 0"));
  ASSERT_TRUE(live.writer);
  Collector(*live.reader).to_end();
  live.wait();
  // Room is reported, so a thread that waits to write goes on to the write, which answers at once.
  EXPECT_TRUE(live.writer->wait_for_room());
  (void)live.writer->write_some(bytes("x"));
}

}  // namespace
}  // namespace quarnel_platform::pty
