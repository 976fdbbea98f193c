#include "desk/src/terminal/terminal.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "desk/src/testing/fake_app.hpp"
#include "desk/src/testing/scoped_env.hpp"

namespace quarnel_desk::terminal {
namespace {

using namespace std::chrono_literals;
using quarnel_base::Err;
using quarnel_base::Json;

// How the next started session behaves.
struct Script {
  std::optional<pty::StartError> start_error;
  std::string reader_error, writer_error, resize_error, write_error, flush_error;
  bool write_throws = false;
  bool ignores_hang_up = false;
  std::vector<std::vector<std::uint8_t>> output;  // read one by one
  bool output_ends = false;                       // then a read of 0, as when the shell exits
  bool floods = false;                            // then full chunks for ever
};

// A pseudo-terminal facility that keeps a log of what was done to it. Sessions are numbered
// from 1 in the order they start.
class FakePty : public std::enable_shared_from_this<FakePty> {
 public:
  Script next;
  std::vector<pty::Command> commands;
  std::vector<pty::Size> sizes;
  std::vector<std::vector<std::uint8_t>> written;  // what each write took
  std::vector<std::size_t> read_sizes;

  // The terminal's input takes this many more bytes, then waits for make_room(); a failure
  // set here is given by the writes from then on. Both under mu_.
  std::size_t input_room = SIZE_MAX;
  std::string write_failure;
  void make_room(std::size_t n, std::string failure = {}) {
    std::lock_guard lock(mu_);
    input_room = n;
    write_failure = std::move(failure);
    cv_.notify_all();
  }
  // While set, a shell that ignores its hang-up is given its grace until release_grace().
  bool hold_grace = false;
  void release_grace() {
    std::lock_guard lock(mu_);
    hold_grace = false;
    cv_.notify_all();
  }
  std::vector<std::uint8_t> all_written() {
    std::lock_guard lock(mu_);
    std::vector<std::uint8_t> out;
    for (const auto& w : written) out.insert(out.end(), w.begin(), w.end());
    return out;
  }

  Starter starter() {
    return [self = shared_from_this()](const pty::Command& c, pty::Size s) { return self->start(c, s); };
  }

  void add(const std::string& entry) {
    std::lock_guard lock(mu_);
    log_.push_back(entry);
    cv_.notify_all();
  }
  std::vector<std::string> log() {
    std::lock_guard lock(mu_);
    return log_;
  }
  bool logged(const std::string& entry) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return std::find(log_.begin(), log_.end(), entry) != log_.end(); });
  }

  std::mutex mu_;
  std::condition_variable cv_;

 private:
  quarnel_base::Result<pty::Started, pty::StartError> start(const pty::Command& c, pty::Size s);
  std::vector<std::string> log_;
  int started_ = 0;
};

class FakeReader : public pty::Reader {
 public:
  FakeReader(std::shared_ptr<FakePty> pty, const Script& s)
      : pty_(std::move(pty)),
        chunks_(s.output.begin(), s.output.end()),
        ends_(s.output_ends),
        floods_(s.floods) {}
  quarnel_base::Result<std::size_t> read(std::span<std::uint8_t> out) override {
    std::unique_lock lock(pty_->mu_);
    pty_->read_sizes.push_back(out.size());
    if (!chunks_.empty()) {
      auto c = std::move(chunks_.front());
      chunks_.pop_front();
      std::copy(c.begin(), c.end(), out.begin());
      return c.size();
    }
    if (ends_) return std::size_t{0};
    if (floods_ && !interrupted_) {
      std::fill(out.begin(), out.end(), 'y');
      return out.size();
    }
    if (!pty_->cv_.wait_for(lock, 60s, [&] { return interrupted_; }))
      ADD_FAILURE() << "the reader was never interrupted";
    return std::size_t{0};
  }
  void interrupt() override {
    std::lock_guard lock(pty_->mu_);
    interrupted_ = true;
    pty_->cv_.notify_all();
  }

 private:
  std::shared_ptr<FakePty> pty_;
  std::deque<std::vector<std::uint8_t>> chunks_;
  bool ends_;
  bool floods_;
  bool interrupted_ = false;
};

class FakeWriter : public pty::Writer {
 public:
  FakeWriter(std::shared_ptr<FakePty> pty, const Script& s) : pty_(std::move(pty)), s_(s) {}
  quarnel_base::Result<std::size_t> write_some(std::span<const std::uint8_t> data) override {
    if (s_.write_throws) throw std::runtime_error("writer broke");
    std::string failure;
    std::size_t n = data.size();
    {
      std::lock_guard lock(pty_->mu_);
      failure = s_.write_error.empty() ? pty_->write_failure : s_.write_error;
      if (failure.empty()) n = std::min(n, pty_->input_room);
      pty_->written.emplace_back(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
      if (failure.empty()) pty_->input_room -= n;
    }
    if (failure.empty()) return n;
    pty_->add("write failed");
    return Err{failure};
  }
  bool wait_for_room() override {
    std::unique_lock lock(pty_->mu_);
    if (!pty_->cv_.wait_for(lock, 60s, [&] { return interrupted_ || pty_->input_room > 0; }))
      ADD_FAILURE() << "the writer waited for ever";
    return !interrupted_;
  }
  void interrupt() override {
    std::lock_guard lock(pty_->mu_);
    interrupted_ = true;
    pty_->cv_.notify_all();
  }
  pty::Status flush() override {
    pty_->add("flush");
    if (!s_.flush_error.empty()) return Err{s_.flush_error};
    return quarnel_base::Done{};
  }

 private:
  std::shared_ptr<FakePty> pty_;
  Script s_;
  bool interrupted_ = false;
};

class FakeChild : public pty::Child {
 public:
  FakeChild(std::shared_ptr<FakePty> pty, int n, bool ignores_hang_up)
      : pty_(std::move(pty)), n_(std::to_string(n)), ignores_hang_up_(ignores_hang_up) {}
  int wait() override {
    {
      std::unique_lock lock(pty_->mu_);
      if (!pty_->cv_.wait_for(lock, 60s, [&] { return ended_; })) ADD_FAILURE() << "the child never ended";
    }
    pty_->add("reaped " + n_);
    return 0;
  }
  bool ended_within(std::chrono::milliseconds) override {
    std::unique_lock lock(pty_->mu_);
    if (!pty_->cv_.wait_for(lock, 20s, [&] { return ended_ || !pty_->hold_grace; }))
      ADD_FAILURE() << "the grace was never released";
    return ended_;
  }
  void hang_up() override { signal("hang_up", !ignores_hang_up_); }
  void kill() override { signal("kill", true); }

 private:
  // Logged before the end is seen, so the log never shows the reaping first.
  void signal(const std::string& what, bool ends) {
    pty_->add(what + " " + n_);
    std::lock_guard lock(pty_->mu_);
    if (ends) ended_ = true;
    pty_->cv_.notify_all();
  }
  std::shared_ptr<FakePty> pty_;
  std::string n_;
  bool ignores_hang_up_;
  bool ended_ = false;
};

class FakeMaster : public pty::Master {
 public:
  FakeMaster(std::shared_ptr<FakePty> pty, const Script& s) : pty_(std::move(pty)), s_(s) {}
  pty::Status resize(pty::Size size) override {
    pty_->sizes.push_back(size);
    if (!s_.resize_error.empty()) return Err{s_.resize_error};
    return quarnel_base::Done{};
  }
  quarnel_base::Result<std::unique_ptr<pty::Reader>> clone_reader() override {
    if (!s_.reader_error.empty()) return Err{s_.reader_error};
    return std::unique_ptr<pty::Reader>(std::make_unique<FakeReader>(pty_, s_));
  }
  quarnel_base::Result<std::unique_ptr<pty::Writer>> take_writer() override {
    if (!s_.writer_error.empty()) return Err{s_.writer_error};
    return std::unique_ptr<pty::Writer>(std::make_unique<FakeWriter>(pty_, s_));
  }

 private:
  std::shared_ptr<FakePty> pty_;
  Script s_;
};

quarnel_base::Result<pty::Started, pty::StartError> FakePty::start(const pty::Command& c, pty::Size s) {
  const Script script = std::exchange(next, Script{});
  const int n = ++started_;
  add("start " + std::to_string(n));
  commands.push_back(c);
  sizes.push_back(s);
  if (script.start_error) return Err{*script.start_error};
  auto self = shared_from_this();
  return pty::Started{std::make_unique<FakeMaster>(self, script),
                      std::make_unique<FakeChild>(self, n, script.ignores_hang_up)};
}

class TerminalTest : public ::testing::Test {
 protected:
  shell::Channel channel(std::uint64_t id) { return {app_, id}; }
  CommandResult open(std::uint64_t id = 1, std::uint16_t rows = 24, std::uint16_t cols = 80) {
    return pty_open(state_, "/project", channel(id), rows, cols);
  }
  static std::string error_of(const CommandResult& r) { return r.ok() ? "<ok>" : r.error(); }
  static void expect_null(const CommandResult& r) {
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r->is_null());
  }
  // Waits until every session taken out of the slot has ended, its threads joined.
  void settle() { ASSERT_TRUE(state_.ending.wait_idle(std::chrono::steady_clock::now() + 20s)); }
  std::size_t bytes_sent() { return app_->channel_message_elements(); }
  // Waits until the channels have carried `n` bytes; false when they never did.
  bool sent_reaches(std::size_t n) {
    for (int i = 0; i < 2000 && bytes_sent() < n; ++i) std::this_thread::sleep_for(10ms);
    return bytes_sent() == n;
  }

  std::shared_ptr<testing::FakeApp> app_ = std::make_shared<testing::FakeApp>();
  std::shared_ptr<FakePty> pty_ = std::make_shared<FakePty>();
  TerminalState state_{pty_->starter()};
};

TEST_F(TerminalTest, OpenStartsTheInteractiveShellInTheProject) {
  struct Case {
    std::optional<std::string> shell;
    std::uint16_t rows, cols;
    std::string program;
    std::uint16_t want_rows, want_cols;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 24, 80, "/bin/bash", 24, 80},
      {"/usr/bin/zsh", 0, 0, "/usr/bin/zsh", 1, 1},
      {"", 0, 7, "", 1, 7},                    // set but empty: used as it stands
      {"/bin/\xff", 5, 0, "/bin/bash", 5, 1},  // not valid UTF-8
  };
  for (const auto& c : cases) {
    testing::ScopedEnv env;
    c.shell ? env.set("SHELL", *c.shell) : env.unset("SHELL");
    expect_null(open(1, c.rows, c.cols));
    ASSERT_FALSE(pty_->commands.empty());
    const auto& cmd = pty_->commands.back();
    EXPECT_EQ(cmd.program, c.program);
    EXPECT_EQ(cmd.args, std::vector<std::string>{"-i"});
    ASSERT_EQ(cmd.env.size(), 1u);
    EXPECT_EQ(cmd.env[0].first, "TERM");
    EXPECT_EQ(cmd.env[0].second, "xterm-256color");
    EXPECT_EQ(cmd.cwd, "/project");
    EXPECT_EQ(pty_->sizes.back().rows, c.want_rows) << c.program;
    EXPECT_EQ(pty_->sizes.back().cols, c.want_cols) << c.program;
  }
  expect_null(pty_resize(state_, 0, 0));
  EXPECT_EQ(pty_->sizes.back().rows, 1);
  EXPECT_EQ(pty_->sizes.back().cols, 1);
  expect_null(pty_close(state_));
}

TEST_F(TerminalTest, SecondOpenHangsUpTheFirstShellBeforeStartingTheNext) {
  expect_null(open(1));
  expect_null(open(2));
  settle();
  const auto log = pty_->log();
  const auto at = [&](const std::string& e) { return std::find(log.begin(), log.end(), e) - log.begin(); };
  EXPECT_LT(at("hang_up 1"), at("start 2"));
  EXPECT_LT(at("hang_up 1"), at("reaped 1"));
  EXPECT_LT(at("reaped 1"), static_cast<long>(log.size()));
  EXPECT_EQ(app_->closed_channels(), std::vector<std::uint64_t>{1});
  expect_null(pty_close(state_));
  settle();
  EXPECT_TRUE(pty_->logged("reaped 2"));
  EXPECT_EQ(app_->closed_channels(), (std::vector<std::uint64_t>{1, 2}));
  // Closing with no session is no error.
  expect_null(pty_close(state_));
}

TEST_F(TerminalTest, AFailedOpenLeavesTheSlotEmptyWithNothingLeftRunning) {
  using Stage = pty::StartError::Stage;
  struct Case {
    Script script;
    std::string err;
    bool started;  // a shell was started, so it must be ended and reaped
  };
  std::vector<Case> cases(4);
  cases[0].script.start_error = pty::StartError{Stage::Open, "Out of ptys"};
  cases[0].err = "openpty failed: Out of ptys";
  cases[1].script.start_error = pty::StartError{Stage::Spawn, "No such file or directory"};
  cases[1].err = "spawn terminal child failed: No such file or directory";
  cases[2].script.reader_error = "Too many open files";
  cases[2].err = "clone pty reader failed: Too many open files";
  cases[2].started = true;
  cases[3].script.writer_error = "Too many open files";
  cases[3].err = "take pty writer failed: Too many open files";
  cases[3].started = true;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].err);
    const std::uint64_t ch = 10 + i;
    expect_null(open(ch - 5));  // a live session, ended by the failing open
    pty_->next = cases[i].script;
    EXPECT_EQ(error_of(open(ch)), cases[i].err);
    EXPECT_EQ(error_of(pty_write(state_, {1})), "no active terminal session");
    settle();
    const std::string n = std::to_string(2 * i + 2);
    const auto log = pty_->log();
    EXPECT_EQ(std::count(log.begin(), log.end(), "reaped " + n), cases[i].started ? 1 : 0);
    auto closed = app_->closed_channels();
    EXPECT_EQ(std::count(closed.begin(), closed.end(), ch), 1);
    EXPECT_EQ(std::count(closed.begin(), closed.end(), ch - 5), 1);
  }
}

TEST_F(TerminalTest, OutputIsForwardedInChunksThenTheChannelCloses) {
  pty_->next.output = {{'h', 'i'}, {0, 255}};
  pty_->next.output_ends = true;  // the shell exited by itself
  expect_null(open(7));
  for (int i = 0; i < 2000 && app_->closed_channels().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(app_->closed_channels(), std::vector<std::uint64_t>{7});
  const auto msgs = app_->channel_messages();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].second.dump(), "[104,105]");
  EXPECT_EQ(msgs[1].second.dump(), "[0,255]");
  for (auto size : pty_->read_sizes) EXPECT_EQ(size, 4096u);
  // The session stays until it is closed; its channel is closed only once.
  expect_null(pty_write(state_, {'x'}));
  expect_null(pty_close(state_));
  EXPECT_EQ(app_->closed_channels(), std::vector<std::uint64_t>{7});
}

TEST_F(TerminalTest, WriteFlushAndResizeFailuresKeepTheSession) {
  pty_->next.write_error = "Input/output error";
  expect_null(open());
  EXPECT_EQ(error_of(pty_write(state_, {1, 2})), "pty write failed: Input/output error");
  pty_->next.flush_error = "Broken pipe";
  expect_null(open());
  EXPECT_EQ(error_of(pty_write(state_, {3})), "pty flush failed: Broken pipe");
  pty_->next.resize_error = "Bad file descriptor";
  expect_null(open());
  EXPECT_EQ(error_of(pty_resize(state_, 3, 4)), "pty resize failed: Bad file descriptor");
  // Still there: an empty write reaches the writer, is flushed, and answers null.
  const auto flushes = [&] {
    const auto log = pty_->log();
    return std::count(log.begin(), log.end(), "flush");
  };
  const auto before = flushes();
  expect_null(pty_write(state_, {}));
  EXPECT_EQ(flushes(), before + 1);
  EXPECT_EQ(pty_->written.back(), std::vector<std::uint8_t>{});
  EXPECT_EQ(pty_->written.front(), (std::vector<std::uint8_t>{1, 2}));
  expect_null(pty_close(state_));
}

TEST_F(TerminalTest, AShellThatIgnoresTheHangUpIsKilled) {
  pty_->next.ignores_hang_up = true;
  expect_null(open());
  expect_null(pty_close(state_));
  settle();
  const auto log = pty_->log();
  const auto at = [&](const std::string& e) { return std::find(log.begin(), log.end(), e) - log.begin(); };
  ASSERT_LT(at("kill 1"), static_cast<long>(log.size()));
  EXPECT_LT(at("hang_up 1"), at("kill 1"));
  EXPECT_LT(at("kill 1"), at("reaped 1"));
}

TEST_F(TerminalTest, EndingAShellThatIgnoresItsHangUpHoldsNoCommand) {
  // The shell is given its grace after the command has answered: closing, and opening over a
  // live session, return while the old shell still has its grace, and it is killed after.
  for (const bool reopen : {false, true}) {
    SCOPED_TRACE(reopen ? "opened over" : "closed");
    const std::string n = std::to_string(pty_->commands.size() + 1);
    pty_->next.ignores_hang_up = true;
    expect_null(open(1));
    {
      std::lock_guard lock(pty_->mu_);
      pty_->hold_grace = true;
    }
    expect_null(reopen ? open(2) : pty_close(state_));
    EXPECT_TRUE(pty_->logged("hang_up " + n));
    const auto log = pty_->log();
    EXPECT_EQ(std::count(log.begin(), log.end(), "kill " + n), 0);
    // The slot answers while the old shell waits out its grace.
    EXPECT_EQ(error_of(pty_resize(state_, 2, 2)), reopen ? "<ok>" : "no active terminal session");
    pty_->release_grace();
    EXPECT_TRUE(pty_->logged("kill " + n));
    EXPECT_TRUE(pty_->logged("reaped " + n));
    expect_null(pty_close(state_));
    settle();
  }
}

TEST_F(TerminalTest, InputTheTerminalCannotTakeWaitsInOrderWithinItsBound) {
  expect_null(open());
  pty_->make_room(3);
  // The terminal takes three bytes; the rest waits, and later input goes after it.
  expect_null(pty_write(state_, {1, 2, 3, 4, 5}));
  expect_null(pty_write(state_, {6}));
  EXPECT_EQ(pty_->all_written(), (std::vector<std::uint8_t>{1, 2, 3}));
  // Past the bound the input is refused, and nothing of it is kept.
  const std::vector<std::uint8_t> flood(INPUT_BACKLOG_LIMIT, 'x');
  EXPECT_EQ(error_of(pty_write(state_, flood)),
            "pty write failed: the terminal is not taking input (3 bytes are waiting)");
  pty_->make_room(SIZE_MAX);
  for (int i = 0; i < 2000 && pty_->all_written().size() < 6; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pty_->all_written(), (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6}));

  // A failure of waiting input is given by the next write, which is not written; the one after
  // that goes through.
  pty_->make_room(0);
  expect_null(pty_write(state_, {7}));
  pty_->make_room(SIZE_MAX, "Input/output error");
  ASSERT_TRUE(pty_->logged("write failed"));
  EXPECT_EQ(error_of(pty_write(state_, {8})), "pty write failed: Input/output error");
  pty_->make_room(SIZE_MAX);
  expect_null(pty_write(state_, {9}));
  {
    std::lock_guard lock(pty_->mu_);
    EXPECT_EQ(pty_->written.back(), std::vector<std::uint8_t>{9});
  }

  // A session whose writer waits for room still closes.
  pty_->make_room(0);
  expect_null(pty_write(state_, {10, 11}));
  expect_null(pty_close(state_));
  settle();
  EXPECT_TRUE(pty_->logged("reaped 1"));
}

TEST_F(TerminalTest, OutputIsPacedByWhatThePageHasTaken) {
  pty_->next.floods = true;
  expect_null(open(3));
  // A page that takes nothing: the reader stops once the window is in flight, and reads no
  // more from the terminal, so the program is held there.
  ASSERT_TRUE(sent_reaches(OUTPUT_WINDOW)) << bytes_sent();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(bytes_sent(), OUTPUT_WINDOW);
  {
    std::lock_guard lock(pty_->mu_);
    EXPECT_EQ(pty_->read_sizes.size(), OUTPUT_WINDOW / 4096);
  }
  // Each acknowledgment lets as much more through; one that goes back changes nothing, and one
  // beyond what was sent counts as all of it.
  expect_null(pty_write(state_, {}, 40960));
  ASSERT_TRUE(sent_reaches(OUTPUT_WINDOW + 40960)) << bytes_sent();
  expect_null(pty_write(state_, {'a'}, 4096));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(bytes_sent(), OUTPUT_WINDOW + 40960);
  expect_null(pty_write(state_, {}, std::uint64_t{1} << 60));
  ASSERT_TRUE(sent_reaches(2 * OUTPUT_WINDOW + 40960)) << bytes_sent();
  for (const auto& m : app_->channel_messages()) EXPECT_LE(m.second.size(), 4096u);
  // A reader held by the page still ends with the session.
  expect_null(pty_close(state_));
  settle();
  EXPECT_EQ(app_->closed_channels(), std::vector<std::uint64_t>{3});
}

TEST_F(TerminalTest, AFailureThatEscapesUnderTheLockPoisonsTheSlot) {
  pty_->next.write_throws = true;
  expect_null(open(1));
  EXPECT_THROW(pty_write(state_, {1}), std::runtime_error);
  EXPECT_EQ(error_of(pty_write(state_, {1})), "terminal state poisoned");
  EXPECT_EQ(error_of(pty_resize(state_, 1, 1)), "terminal state poisoned");
  EXPECT_EQ(error_of(pty_close(state_)), "terminal state poisoned");
  EXPECT_EQ(error_of(open(2)), "terminal state poisoned");
  // The refused open starts nothing and lets go of its channel.
  EXPECT_EQ(pty_->commands.size(), 1u);
  EXPECT_EQ(app_->closed_channels(), std::vector<std::uint64_t>{2});
}

// The real terminal: a program that prints without end is held by its terminal while the page
// takes nothing, and the interrupt key typed meanwhile ends it at once.
TEST(RealTerminal, AFloodWaitsForThePageAndTheInterruptKeyEndsIt) {
  testing::TempDir dir;
  const auto shell = dir / "flood";
  {
    std::ofstream out(shell);
    out << "#!/bin/sh\nexec yes\n";
  }
  std::filesystem::permissions(shell, std::filesystem::perms::owner_all);
  testing::ScopedEnv env;
  env.set("SHELL", shell.string());
  auto app = std::make_shared<testing::FakeApp>();
  const auto sent = [&] { return std::uint64_t{app->channel_message_elements()}; };
  TerminalState state;
  ASSERT_TRUE(pty_open(state, dir.path(), {app, 1}, 24, 80).ok());
  for (int i = 0; i < 2000 && sent() < OUTPUT_WINDOW; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(200ms);
  const std::uint64_t held = sent();
  EXPECT_GE(held, OUTPUT_WINDOW);
  EXPECT_LT(held, OUTPUT_WINDOW + 4096);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(sent(), held);

  ASSERT_TRUE(pty_write(state, {3}).ok());
  // Once the page takes what waits, the output ends: the program is gone.
  for (int i = 0; i < 2000 && app->closed_channels().empty(); ++i) {
    ASSERT_TRUE(pty_write(state, {}, sent()).ok());
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(app->closed_channels(), std::vector<std::uint64_t>{1});
  EXPECT_TRUE(pty_close(state).ok());
}

}  // namespace
}  // namespace quarnel_desk::terminal
