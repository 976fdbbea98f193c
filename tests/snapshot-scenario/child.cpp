/*
 * Builds the child-process helpers on the platform process layer. environment_with turns name
 * lists into EnvChanges, and run_program fills a Spec, runs it to its end and copies the result
 * into a RunResult. Background holds a started Child until stop() or its destructor signals it,
 * waits for it and reaps it. A failed spawn shows up as text in RunResult::err.
 */
#include "child.hpp"

#include <signal.h>
#include <sys/wait.h>

namespace snapshot_scenario {

EnvChanges environment_with(const std::vector<std::string>& set, const std::vector<std::string>& unset) {
  EnvChanges out;
  // Removals are added first and settings after them, each in the order given.
  for (const auto& u : unset) out.emplace_back(u, std::nullopt);
  for (const auto& kv : set) {
    const auto eq = kv.find('=');
    // An entry with no '=' keeps its whole text as the name and gets an empty value, so "FOO" sets
    // FOO to "" rather than removing it.
    out.emplace_back(kv.substr(0, eq), eq == std::string::npos ? std::string() : kv.substr(eq + 1));
  }
  return out;
}

RunResult run_program(const std::vector<std::string>& argv, const EnvChanges& env,
                      const std::filesystem::path& cwd, const std::string& input,
                      std::chrono::milliseconds limit) {
  quarnel_platform::process::Spec spec;
  spec.argv = argv;
  spec.env = env;
  spec.cwd = cwd;
  spec.input = input;
  spec.time_limit = limit;
  RunResult res;
  auto r = quarnel_platform::process::run(spec);
  // On a failed spawn, exit_code stays -1, term_signal stays 0 and timed_out stays false, with err
  // holding the reason.
  if (!r) {
    res.err = "spawn failed: " + r.error();
    return res;
  }
  // A child with no exit code, such as one ended by a signal or by the limit, reports -1.
  res.exit_code = r->exit_code.value_or(-1);
  res.term_signal = r->signal;
  res.timed_out = r->timed_out;
  res.out = std::move(r->out);
  res.err = std::move(r->err);
  return res;
}

Background::Background(const std::vector<std::string>& argv, const EnvChanges& changes) {
  quarnel_platform::process::StartSpec spec;
  spec.argv = argv;
  spec.env = changes;
  if (auto c = quarnel_platform::process::start(spec)) child_ = std::move(c).value();
}

// The destructor kills with SIGKILL and waits up to 5 s, so a test that fails before calling
// stop() still ends its child.
Background::~Background() { stop(SIGKILL, std::chrono::seconds(5)); }

std::optional<int> Background::stop(int sig, std::chrono::milliseconds limit) {
  if (!started()) return std::nullopt;
  child_.signal(sig);
  const auto status = child_.wait_for(limit);
  // A child still running after limit is killed and reaped here. child_ is then reset to a default
  // Child so that a later stop does not signal the same process again.
  if (!status) child_.kill_and_reap();
  child_ = {};
  // nullopt covers both a timeout and an end by signal; only a normal exit gives its code.
  if (!status || !WIFEXITED(*status)) return std::nullopt;
  return WEXITSTATUS(*status);
}

}  // namespace snapshot_scenario
