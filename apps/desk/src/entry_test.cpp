/*
 * Tests the entry point with runners that record their call instead of opening a window. The tests
 * cover which first arguments choose the telemetry mode, and how a runner's failure or throw
 * becomes status 101 with one stderr line. They also check what builder and configuration the
 * runner gets, and that the configuration is built on an 8 MiB stack with its exceptions reported.
 */
#include "desk/src/entry.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "desk/src/terminal/terminal.hpp"
#include "desk/src/testing/scoped_env.hpp"

namespace quarnel_desk {
namespace {

struct Started {
  int status = -1;
  bool runner_called = false;
  std::string err;
};

// Runs the entry point with `args` after the program path and a runner that records the call.
Started start(std::vector<std::string> args,
              quarnel_base::Result<quarnel_base::Done> runner_result = quarnel_base::Done{}) {
  // The program name comes first, as in a real argv, and the list ends with a null pointer.
  args.insert(args.begin(), "quarnel-desk");
  std::vector<char*> argv;
  // The pointers point into args' strings, which stay in place while main runs.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Started s;
  ::testing::internal::CaptureStderr();
  s.status =
      quarnel_desk::main(static_cast<int>(args.size()), argv.data(), [&](shell::Builder, shell::AppConfig) {
        s.runner_called = true;
        return runner_result;
      });
  s.err = ::testing::internal::GetCapturedStderr();
  return s;
}

TEST(Entry, TelemetryAsFirstArgumentRunsTheCommandLineModeOnly) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"telemetry"}, {"telemetry", "bogus"}}) {
    auto s = start(args);
    // Status 2 and the usage line come from run_cli: neither an empty nor an unknown subcommand is
    // accepted.
    EXPECT_EQ(s.status, 2);
    EXPECT_FALSE(s.runner_called);
    EXPECT_EQ(s.err, "usage: quarnel-desk telemetry <report|export [--jsonl]>\n");
  }
}

TEST(Entry, AnythingElseStartsTheDesktop) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {"--telemetry"}, {"Telemetry"}, {"TELEMETRY"}, {"telemetry "}, {"x", "telemetry"}, {""}}) {
    auto s = start(args);
    EXPECT_EQ(s.status, 0) << (args.empty() ? "" : args[0]);
    EXPECT_TRUE(s.runner_called) << (args.empty() ? "" : args[0]);
    EXPECT_EQ(s.err, "");
  }
}

TEST(Entry, ShellFailureEndsWith101) {
  auto s = start({}, quarnel_base::Err{"no display"});
  EXPECT_TRUE(s.runner_called);
  EXPECT_EQ(s.status, 101);
  EXPECT_EQ(s.err, "error while running Tessaline: no display\n");
}

TEST(Entry, ShellThatThrowsEndsWith101) {
  ::testing::internal::CaptureStderr();
  // The runner throws; run catches the exception and prints its text.
  int status = run([](shell::Builder, shell::AppConfig) -> quarnel_base::Result<quarnel_base::Done> {
    throw std::runtime_error("gone");
  });
  EXPECT_EQ(status, 101);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "error while running Tessaline: gone\n");
}

TEST(Entry, RunnerGetsTheWiredBuilderAndConfiguration) {
  shell::Builder got;
  shell::AppConfig config;
  run([&](shell::Builder b, shell::AppConfig c) {
    got = std::move(b);
    config = std::move(c);
    return quarnel_base::Done{};
  });
  EXPECT_EQ(got.services, (std::vector<shell::Service>{shell::Service::Updater, shell::Service::Process,
                                                       shell::Service::Dialog}));
  // get is null for a type never managed, so these checks prove make_builder managed both states.
  ASSERT_NE(got.state.get<AppState>(), nullptr);
  auto term = got.state.get<terminal::TerminalState>();
  ASSERT_NE(term, nullptr);
  EXPECT_EQ(term->session, nullptr);
  EXPECT_TRUE(got.handler);
  EXPECT_TRUE(got.setup);
  EXPECT_EQ(config.product_name, "Tessaline");
  // The hook itself starts the real watcher; desk-driver exercises it.
}

TEST(ConfigThread, RunsOnAnEightMebibyteStack) {
  std::size_t stack = 0;
  auto r = build_config_on_thread([&] {
    pthread_attr_t attr;
    // stack stays 0 if the query fails, which then fails the check below.
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &stack);
      pthread_attr_destroy(&attr);
    }
    shell::AppConfig c;
    c.product_name = "x";
    return c;
  });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->product_name, "x");
  // At least, not equal: the thread may be given more than asked for; 8 << 20 is the default
  // CONFIG_STACK_BYTES.
  EXPECT_GE(stack, std::size_t{8} << 20);
}

TEST(ConfigThread, AFailureWhileBuildingIsReported) {
  auto r = build_config_on_thread([]() -> shell::AppConfig { throw std::runtime_error("bad window"); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "creating the generated configuration panicked: bad window");
}

}  // namespace
}  // namespace quarnel_desk
