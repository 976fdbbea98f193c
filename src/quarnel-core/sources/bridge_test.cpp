// The two bridge probes against stand-in bridges: small scripts written for each case.
#include "quarnel-core/sources/bridge.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "quarnel-base/agent_file.hpp"
#include "quarnel-base/testing/scoped_env.hpp"
#include "quarnel-base/testing/temp_dir.hpp"
#include "quarnel-base/text.hpp"
#include "quarnel-core/sources/governance.hpp"

namespace quarnel_core::sources::bridge {
namespace {

namespace fs = std::filesystem;
using quarnel_core::CoreConfig;
using namespace std::chrono_literals;
using quarnel_base::testing::TempDir;

class BridgeProbe : public testing::Test {
 protected:
  // A stand-in bridge whose body is this shell text; it runs in a folder of its own.
  std::shared_ptr<const CoreConfig> bridge(const std::string& body) {
    const fs::path bin = tmp_ / ("bridge-" + std::to_string(++n_));
    std::ofstream(bin) << "#!/bin/sh\n" << body << "\n";
    ::chmod(bin.c_str(), 0755);
    return config_at(bin);
  }
  std::shared_ptr<const CoreConfig> config_at(const fs::path& bin) {
    return std::make_shared<CoreConfig>(CoreConfig{tmp_ / "project dir", bin, {}});
  }

  TempDir tmp_;
  int n_ = 0;
};

Json parsed(std::string_view text) { return Json::parse(text); }

// What the report is made of: stdout parsed whole when the bridge succeeds, the failure's
// fixed texts otherwise, with `stderr` after `error`.
TEST_F(BridgeProbe, AnswersAndFailures) {
  const std::string e_acute_200 = [] {
    std::string s;
    for (int i = 0; i < 200; ++i) s += "\xC3\xA9";
    return s;
  }();
  struct Case {
    const char* name;
    std::string body;
    Json want;  // null: only `want_error_prefix` is checked
    std::string want_error_prefix = {};
  };
  const std::vector<Case> cases{
      {"report", R"(printf '{"agent_backends": {"A1_CEO": "claude"}}')",
       parsed(R"({"agent_backends": {"A1_CEO": "claude"}})")},
      {"blanks around it", R"(printf '  \n {"b":1,"a":2}\n\n')", parsed(R"({"b":1,"a":2})")},
      {"an array", "echo '[1,\"x\"]'", parsed(R"([1,"x"])")},
      {"a number", "echo 42", Json(42)},
      {"exit 3 after a line on stderr", "echo ignored; echo 'bad thing' >&2; exit 3",
       parsed(R"J({"error":"rc=Some(3)","stderr":"bad thing\n"})J")},
      {"a signal", "echo partial >&2; kill -KILL $$",
       parsed(R"J({"error":"rc=None","stderr":"partial\n"})J")},
      {"300 ASCII then 200 two-byte characters",
       "i=0; while [ $i -lt 300 ]; do printf a >&2; i=$((i+1)); done; "
       "i=0; while [ $i -lt 200 ]; do printf '\\303\\251' >&2; i=$((i+1)); done; exit 1",
       Json{{"error", "rc=Some(1)"}, {"stderr", e_acute_200}}},
      {"invalid UTF-8 on stderr counts as characters", "printf 'x\\377\\376yz' >&2; exit 2",
       Json{{"error", "rc=Some(2)"}, {"stderr", "x\xEF\xBF\xBD\xEF\xBF\xBDyz"}}},
      {"two values", "echo '{} {}'", nullptr, "parse: "},
      {"nothing", "true", nullptr, "parse: "},
      {"invalid UTF-8 on stdout", "printf '\"\\377\"'", nullptr, "parse: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json got = probe(bridge(c.body));
    if (!c.want.is_null()) {
      EXPECT_EQ(got.dump(), c.want.dump());
    } else {
      ASSERT_TRUE(got.is_object() && got.size() == 1 && got["error"].is_string()) << got.dump();
      EXPECT_EQ(got["error"].get<std::string>().rfind(c.want_error_prefix, 0), 0u) << got.dump();
    }
  }
}

TEST_F(BridgeProbe, MissingOrUnstartableBridge) {
  const fs::path missing = tmp_ / "no such bridge";
  EXPECT_EQ(probe(config_at(missing)).dump(),
            (Json{{"error", "quarnel-bridge not found at " + missing.string()}}.dump()));
  fs::create_directory(tmp_ / "broken");
  fs::create_symlink(tmp_ / "gone", tmp_ / "broken" / "link");
  EXPECT_EQ(governance::probe(config_at(tmp_ / "broken" / "link"))["error"],
            "quarnel-bridge not found at " + (tmp_ / "broken" / "link").string());

  // A folder passes the existence test; starting it fails with the system's own text.
  fs::create_directory(tmp_ / "a folder");
  const Json folder = probe(config_at(tmp_ / "a folder"));
  ASSERT_EQ(folder.size(), 1u) << folder.dump();
  EXPECT_EQ(folder["error"], std::strerror(EACCES));
}

// Each probe's arguments and environment, in this process's working directory; a bare file
// name starts the file in that folder, not a program of that name on PATH. A PROJECT_ROOT left
// by the shell the window was started from reaches neither.
TEST_F(BridgeProbe, ArgumentsEnvironmentAndWorkingDirectory) {
  quarnel_base::testing::ScopedEnv env;
  env.set("PROJECT_ROOT", (tmp_ / "another project").string());
  const std::string record =
      "{ for a in \"$@\"; do printf '[%s]' \"$a\"; done; echo; "
      "echo \"root=${PROJECT_ROOT-unset}\"; pwd -P; } >\"$0.rec\"; echo '{}'";
  auto quota = bridge(record);
  EXPECT_EQ(probe(quota), Json::object());
  EXPECT_EQ(quarnel_base::read_text_file(quota->bridge_bin.string() + ".rec").value_or(""),
            "[quota-balance][--project-dir][" + (tmp_ / "project dir").string() + "][--status]\nroot=" +
                (tmp_ / "project dir").string() + "\n" + fs::current_path().string() + "\n");

  auto gov = bridge(record);
  EXPECT_EQ(governance::probe(gov), Json::object());
  EXPECT_EQ(quarnel_base::read_text_file(gov->bridge_bin.string() + ".rec").value_or(""),
            "[governance-metrics][--format][json][--include-closed]\nroot=" +
                (tmp_ / "project dir").string() + "\n" + fs::current_path().string() + "\n");

  // The working directory goes back on every way out, so later tests start where they expect.
  struct BackHere {
    fs::path here = fs::current_path();
    ~BackHere() {
      std::error_code ec;
      fs::current_path(here, ec);
    }
  } back_here;
  fs::current_path(tmp_.path());
  std::ofstream("quarnel-bridge") << "#!/bin/sh\necho '\"the file here\"'\n";
  ::chmod("quarnel-bridge", 0755);
  EXPECT_EQ(probe(std::make_shared<CoreConfig>(CoreConfig{tmp_.path(), "quarnel-bridge", {}})),
            "the file here");
}

bool process_gone(const std::string& pid_text) {
  const pid_t pid = static_cast<pid_t>(std::stol(pid_text));
  for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(20ms)) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    // A grandchild handed to the system's reaper may linger a moment as a zombie.
    std::ifstream stat("/proc/" + pid_text + "/stat");
    std::string line;
    if (std::getline(stat, line) && line.find(") Z ") != std::string::npos) return true;
  }
  return false;
}

// A bridge that outlasts its limit: the answer comes at the limit, and neither the bridge
// nor a program it started is left running.
TEST_F(BridgeProbe, TimeLimitKillsTheWholeGroup) {
  const std::string body = "sleep 60 & echo $! >\"$0.child\"; echo $$ >\"$0.pid\"; wait";
  struct Run {
    std::shared_ptr<const CoreConfig> config;
    std::chrono::milliseconds limit;
    std::future<std::pair<Json, std::chrono::steady_clock::duration>> answer;
  };
  std::vector<Run> runs;
  runs.push_back({bridge(body), 300ms, {}});
  runs.push_back({bridge(body), 500ms, {}});
  for (std::size_t i = 0; i < runs.size(); ++i) {
    auto config = runs[i].config;
    const auto limit = runs[i].limit;
    runs[i].answer = std::async(std::launch::async, [config, i, limit] {
      const auto t0 = std::chrono::steady_clock::now();
      Json r = i == 0 ? probe_within(config, limit) : governance::probe_within(config, limit);
      return std::pair{r, std::chrono::steady_clock::now() - t0};
    });
  }
  for (auto& r : runs) {
    SCOPED_TRACE(r.limit.count());
    ASSERT_EQ(r.answer.wait_for(60s), std::future_status::ready);
    auto [answer, took] = r.answer.get();
    EXPECT_EQ(answer.dump(), R"({"error":"timeout"})");
    EXPECT_GE(took, r.limit - 50ms);
    EXPECT_LT(took, r.limit + 5s);
    const std::string bin = r.config->bridge_bin.string();
    auto pid = quarnel_base::read_text_file(bin + ".pid");
    auto child = quarnel_base::read_text_file(bin + ".child");
    ASSERT_TRUE(pid && child);
    EXPECT_TRUE(process_gone(std::string(quarnel_base::trim(*pid))));
    EXPECT_TRUE(process_gone(std::string(quarnel_base::trim(*child))));
  }
}

TEST(TailChars, CountsCharactersFromTheEnd) {
  EXPECT_EQ(tail_chars("", 3), "");
  EXPECT_EQ(tail_chars("ab", 3), "ab");
  EXPECT_EQ(tail_chars("a\xC3\xA9\xE2\x82\xAC", 2), "\xC3\xA9\xE2\x82\xAC");
  EXPECT_EQ(tail_chars("ab\xFF", 1), "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace quarnel_core::sources::bridge
