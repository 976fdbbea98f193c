// The terminal as the page uses it: a real shell opened through desk-driver, keystrokes written
// to it and its output read back from the output channel. The shell reads a start-up file of
// the test's own (a temporary home), so the user's settings play no part. Nothing here asserts
// a duration; every wait has a limit.
#include <signal.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "desk-driver/driver.hpp"
#include "quarnel-base/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using desk_driver::Env;
using desk_driver::LiveDriver;
using quarnel_base::Json;
using quarnel_base::testing::TempDir;

constexpr auto WAIT = 20s;

Json bytes_of(const std::string& text) {
  Json a = Json::array();
  for (unsigned char c : text) a.push_back(c);
  return a;
}

Json open_args(std::uint64_t channel, int rows, int cols) {
  return Json{{"channel", {{"__channel", channel}}}, {"rows", rows}, {"cols", cols}};
}

bool is_message(const Json& l, std::uint64_t channel) {
  return l.contains("channel") && l["channel"] == channel && l.contains("message");
}
bool is_close(const Json& l, std::uint64_t channel) {
  return l.contains("channel") && l["channel"] == channel && l.value("closed", false);
}

// Everything sent on `channel`, as text.
std::string output(const std::vector<Json>& ls, std::uint64_t channel) {
  std::string out;
  for (const auto& l : ls) {
    if (!is_message(l, channel)) continue;
    for (const auto& b : l["message"]) out.push_back(static_cast<char>(b.get<int>()));
  }
  return out;
}

std::optional<std::size_t> index_of(const std::vector<Json>& ls,
                                    const std::function<bool(const Json&)>& pred) {
  for (std::size_t i = 0; i < ls.size(); ++i) {
    if (pred(ls[i])) return i;
  }
  return std::nullopt;
}

bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Polls `pred` until it holds or the limit passes.
bool eventually(const std::function<bool()>& pred) {
  for (const auto until = std::chrono::steady_clock::now() + WAIT; !pred();) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class TerminalScenario : public ::testing::Test {
 protected:
  TerminalScenario() { std::ofstream(home_ / ".bashrc") << "PS1='qn$ '\nunset PROMPT_COMMAND\n"; }

  // The driver's environment: this test's home and project, with `shell` as SHELL (nullopt:
  // unset).
  Env env(const std::optional<std::string>& shell = "/bin/bash") const {
    return {{"HOME", home_.path().string()},
            {"QUARNEL_PROJECT_DIR", project_.path().string()},
            {"SHELL", shell},
            {"HISTFILE", "/dev/null"}};
  }

  static void expect_ok(const std::optional<Json>& answer, const std::string& what) {
    ASSERT_TRUE(answer) << what << ": no answer";
    EXPECT_TRUE(answer->contains("ok") && (*answer)["ok"].is_null()) << what << ": " << *answer;
  }
  static void open(LiveDriver& d, std::uint64_t channel, int rows = 24, int cols = 80) {
    expect_ok(d.call("pty_open", open_args(channel, rows, cols), WAIT), "pty_open");
  }
  static void write(LiveDriver& d, const std::string& text) {
    expect_ok(d.call("pty_write", Json{{"data", bytes_of(text)}}, WAIT), "pty_write " + text);
  }
  // Waits until the channel's text matches `pattern`; the first match and its groups.
  static std::vector<std::string> await(LiveDriver& d, std::uint64_t channel, const std::string& pattern) {
    const std::regex re(pattern);
    std::vector<std::string> groups;
    const bool found = d.wait(
        [&](const std::vector<Json>& ls) {
          const std::string text = output(ls, channel);
          std::smatch m;
          if (!std::regex_search(text, m, re)) return false;
          for (const auto& g : m) groups.push_back(g.str());
          return true;
        },
        WAIT);
    EXPECT_TRUE(found) << "no match for " << pattern << " in:\n" << output(d.lines(), channel);
    return groups;
  }
  static bool await_close(LiveDriver& d, std::uint64_t channel) {
    return d.wait(
        [&](const std::vector<Json>& ls) {
          return index_of(ls, [&](const Json& l) { return is_close(l, channel); }).has_value();
        },
        WAIT);
  }
  // The shell's process id, asked of the shell itself.
  static pid_t shell_pid(LiveDriver& d, std::uint64_t channel) {
    write(d, "echo pid=$$\n");
    auto m = await(d, channel, R"(pid=(\d+)\r\n)");
    return m.size() < 2 ? -1 : static_cast<pid_t>(std::stol(m[1]));
  }

  TempDir home_{"quarnel-term-home"};
  TempDir project_{"quarnel-term-project"};
};

// A line of output that is exactly `text` (the shell's echo of the command line is not).
std::string line(const std::string& text) { return "(^|[\\r\\n])" + text + "\\r\\n"; }

TEST_F(TerminalScenario, ShellRunsInTheProjectAndStreamsItsOutput) {
  LiveDriver d(env(std::nullopt));  // SHELL unset: /bin/bash
  open(d, 1);
  write(d, "echo hi\n");
  await(d, 1, line("hi"));
  write(d, "echo \"<$TERM|$PWD|$0|$->\"\n");
  auto m = await(d, 1, R"(<([^|]*)\|([^|]*)\|([^|]*)\|([^>]*)>\r\n)");
  ASSERT_EQ(m.size(), 5u);
  EXPECT_EQ(m[1], "xterm-256color");
  EXPECT_EQ(m[2], project_.path().string());
  EXPECT_EQ(m[3], "/bin/bash");
  EXPECT_NE(m[4].find('i'), std::string::npos) << "not interactive: " << m[4];

  // 10,000 times "A" (octal 101), a letter the command line itself does not hold.
  write(d, "head -c 10000 /dev/zero | tr '\\0' '\\101'; echo; echo burst-done\n");
  await(d, 1, line("burst-done"));
  const auto ls = d.lines();
  const std::string text = output(ls, 1);
  // Counted from the shell's echo of the command line (earlier output names the project).
  const auto from = text.begin() + static_cast<std::ptrdiff_t>(text.find("burst-done"));
  EXPECT_EQ(std::count(from, text.end(), 'A'), 10000);
  for (const auto& l : ls) {
    if (!is_message(l, 1)) continue;
    ASSERT_TRUE(l["message"].is_array());
    EXPECT_LE(l["message"].size(), 4096u);
    for (const auto& b : l["message"]) ASSERT_TRUE(b.is_number_unsigned() && b.get<unsigned>() <= 255) << b;
  }

  // Closing ends the output: the channel is closed before the close is answered.
  auto closed = d.call("pty_close", Json::object(), WAIT);
  expect_ok(closed, "pty_close");
  const auto after = d.lines();
  auto close_at = index_of(after, [](const Json& l) { return is_close(l, 1); });
  auto answer_at = index_of(after, [&](const Json& l) { return l == *closed; });
  ASSERT_TRUE(close_at && answer_at);
  EXPECT_LT(*close_at, *answer_at);
}

TEST_F(TerminalScenario, ResizeIsSeenByTheShell) {
  LiveDriver d(env());
  open(d, 3);
  expect_ok(d.call("pty_resize", Json{{"rows", 40}, {"cols", 132}}, WAIT), "pty_resize");
  write(d, "stty size\n");
  await(d, 3, line("40 132"));
  // A size of 0 counts as 1.
  expect_ok(d.call("pty_resize", Json{{"rows", 0}, {"cols", 0}}, WAIT), "pty_resize 0 0");
  write(d, "stty size\n");
  await(d, 3, line("1 1"));
  expect_ok(d.call("pty_close", Json::object(), WAIT), "pty_close");
}

TEST_F(TerminalScenario, SecondOpenEndsTheFirstShell) {
  LiveDriver d(env());
  open(d, 1);
  const pid_t first = shell_pid(d, 1);
  ASSERT_GT(first, 0);

  auto second = d.call("pty_open", open_args(2, 0, 0), WAIT);
  expect_ok(second, "second pty_open");
  // By the time the second open answers, the first shell has been told to hang up and its
  // channel is closed; it is waited for off the command's thread, so it goes soon after.
  EXPECT_TRUE(eventually([&] { return process_gone(first); }));
  const auto ls = d.lines();
  auto close_at = index_of(ls, [](const Json& l) { return is_close(l, 1); });
  auto answer_at = index_of(ls, [&](const Json& l) { return l == *second; });
  ASSERT_TRUE(close_at && answer_at);
  EXPECT_LT(*close_at, *answer_at);

  // The new shell has the smallest size.
  write(d, "stty size\n");
  await(d, 2, line("1 1"));
  const pid_t now = shell_pid(d, 2);
  EXPECT_NE(now, first);
  expect_ok(d.call("pty_close", Json::object(), WAIT), "pty_close");
  EXPECT_TRUE(eventually([&] { return process_gone(now); }));
}

TEST_F(TerminalScenario, ShellThatExitsByItselfLeavesTheSessionUntilClosed) {
  LiveDriver d(env());
  open(d, 4);
  const pid_t pid = shell_pid(d, 4);
  ASSERT_GT(pid, 0);
  write(d, "exit\n");
  ASSERT_TRUE(await_close(d, 4)) << output(d.lines(), 4);
  // The wait thread reaps it on its own.
  EXPECT_TRUE(eventually([&] { return process_gone(pid); }));

  // The session stays: writing and resizing reach the ended terminal, which takes both.
  expect_ok(d.call("pty_write", Json{{"data", bytes_of("echo late\n")}}, WAIT), "pty_write after exit");
  expect_ok(d.call("pty_resize", Json{{"rows", 10}, {"cols", 10}}, WAIT), "pty_resize after exit");
  expect_ok(d.call("pty_close", Json::object(), WAIT), "pty_close");
  expect_ok(d.call("pty_close", Json::object(), WAIT), "pty_close again");
  auto w = d.call("pty_write", Json{{"data", bytes_of("x")}}, WAIT);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->value("err", ""), "no active terminal session");

  // Nothing came on the channel after it was closed, and it was closed once.
  const auto ls = d.lines();
  auto close_at = index_of(ls, [](const Json& l) { return is_close(l, 4); });
  ASSERT_TRUE(close_at);
  for (std::size_t i = *close_at + 1; i < ls.size(); ++i) {
    EXPECT_FALSE(ls[i].contains("channel") && ls[i]["channel"] == 4) << ls[i];
  }
}

TEST_F(TerminalScenario, OpenWithNoUsableShellLeavesTheSlotEmpty) {
  TempDir bin;
  struct Case {
    std::string what;
    Env env;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"missing program", {{"SHELL", (bin / "no-such-shell").string()}}, "No such file or directory"},
      {"set but empty", {{"SHELL", ""}}, "No such file or directory"},
      {"a folder", {{"SHELL", bin.path().string()}}, "Permission denied"},
      {"missing project", {{"QUARNEL_PROJECT_DIR", (bin / "gone").string()}}, "No such file or directory"},
  };
  for (const auto& c : cases) {
    Env e = env();
    for (const auto& [k, v] : c.env) e[k] = v;
    LiveDriver d(e);
    auto open = d.call("pty_open", open_args(9, 24, 80), WAIT);
    ASSERT_TRUE(open) << c.what;
    EXPECT_EQ(open->value("err", ""), "spawn terminal child failed: " + c.err) << c.what;
    EXPECT_TRUE(await_close(d, 9)) << c.what;
    for (const auto& [cmd, args] :
         std::vector<std::pair<std::string, Json>>{{"pty_write", Json{{"data", bytes_of("ls\n")}}},
                                                   {"pty_resize", Json{{"rows", 1}, {"cols", 1}}}}) {
      auto a = d.call(cmd, args, WAIT);
      ASSERT_TRUE(a) << c.what << " " << cmd;
      EXPECT_EQ(a->value("err", ""), "no active terminal session") << c.what << " " << cmd;
    }
  }
}

TEST_F(TerminalScenario, NoDescriptorOfTheBackEndReachesTheShellsPrograms) {
  LiveDriver d(env());
  open(d, 5);
  write(d, "/bin/ls -l --color=never /proc/self/fd; echo listed\n");
  await(d, 5, line("listed"));
  const std::string text = output(d.lines(), 5);
  const std::regex link(R"( (\d+) -> (\S+))");
  const std::regex pair(R"(ptmx|/dev/pts/|eventfd|pidfd|inotify)");
  int seen = 0;
  for (std::sregex_iterator it(text.begin(), text.end(), link), end; it != end; ++it, ++seen) {
    const std::string fd = (*it)[1], target = (*it)[2];
    if (fd == "0" || fd == "1" || fd == "2") {
      EXPECT_TRUE(target.starts_with("/dev/pts/")) << text;
    } else {
      EXPECT_FALSE(std::regex_search(target, pair)) << text;
    }
  }
  EXPECT_GE(seen, 3) << text;
  expect_ok(d.call("pty_close", Json::object(), WAIT), "pty_close");
}

}  // namespace
