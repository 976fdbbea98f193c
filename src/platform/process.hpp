#pragma once
// Child programs, the one way this system starts one. run(): start with arguments and
// environment changes, collect both outputs, report the exit code or the ending signal;
// a time limit kills the child's whole process group and reaps it, so a hung program cannot
// pile up processes. start(): a child left running, its standard streams joined as asked.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quarnel-base/result.hpp"
#include "quarnel-base/unique_fd.hpp"

namespace quarnel_platform::process {

// Applied in order to the caller's environment: a value sets, nullopt removes.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

struct Spec {
  // argv[0] is searched on PATH when it holds no "/".
  std::vector<std::string> argv;
  // Empty: the caller's working directory.
  std::filesystem::path cwd;
  EnvChanges env;
  // Written to standard input, which is then closed; nullopt: standard input is /dev/null.
  std::optional<std::string> input;
  // Start the child in a session of its own (it then leads its own process group either way).
  bool new_session = false;
  std::optional<std::chrono::milliseconds> time_limit;
  // How long the outputs are still read once the program itself has exited. A helper it left
  // running in the background may hold its pipes open for as long as it lives; the run answers
  // with what the pipes held by then instead of waiting for it.
  std::chrono::milliseconds exit_grace{200};
  // When set, each output keeps at most this many bytes: its first half and its last half,
  // and the count of the bytes between them that were left out.
  std::optional<std::size_t> output_limit;
};

// Where an output was cut to fit the run's output limit.
struct Cut {
  std::size_t at = 0;          // the kept head's length; the kept tail follows it
  std::uint64_t left_out = 0;  // bytes dropped between head and tail; 0: the output is whole
};

struct Output {
  std::optional<int> exit_code;  // nullopt when a signal ended it
  int signal = 0;                // the ending signal, 0 after a normal exit
  bool timed_out = false;        // the limit passed; the child was killed
  std::string out;
  std::string err;
  Cut out_cut, err_cut;
};

// The error is the system's text for a child that could not be started.
quarnel_base::Result<Output, std::string> run(const Spec& spec);

// Kills every program that run() is running under a time limit, with its group, and refuses
// such runs from then on. For the end of the application: the probes' answers are no longer
// wanted, and the programs must not outlive it. Programs run without a limit (a stop meant to
// outlive the window) are left alone.
void end_limited_runs();

// Where a started child's standard stream goes.
enum class Stdio {
  Null,     // /dev/null
  Pipe,     // a pipe; the caller holds its other end
  Inherit,  // the caller's own stream
};

struct StartSpec {
  // argv[0] is searched on PATH when it holds no "/".
  std::vector<std::string> argv;
  // When not empty, the file started instead; argv[0] is then only the name it is shown by.
  std::filesystem::path program;
  // Empty: the caller's working directory.
  std::filesystem::path cwd;
  EnvChanges env;
  Stdio in = Stdio::Null;
  Stdio out = Stdio::Null;
  Stdio err = Stdio::Inherit;
  // When not empty, standard error is appended to this file (made when missing) instead.
  std::filesystem::path err_file;
  // The child leads a process group of its own, and signals reach the whole group (a program
  // that starts helpers of its own). Otherwise it stays in the caller's group, so an
  // interrupt at the terminal reaches it as well.
  bool own_group = false;
  // When not empty, the terminal side of a pseudo-terminal: the child leads a session of its
  // own, opens this terminal (which makes it the session's controlling terminal, as job control
  // needs) as its standard input, output and error, and has every signal at its default;
  // in, out, err, err_file and own_group are then not used.
  std::filesystem::path terminal;
};

// A child left running. Its signal mask is empty and SIGPIPE, SIGINT, SIGTERM and SIGHUP have
// their default actions, whatever the caller set for itself. One still running when its
// handle goes is killed and reaped, unless it was released.
class Child {
 public:
  Child() = default;
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  // The caller's ends of the pipes StartSpec asked for; empty for the other streams.
  quarnel_base::UniqueFd& input() { return in_; }
  quarnel_base::UniqueFd& output() { return out_; }
  quarnel_base::UniqueFd& error() { return err_; }

  // Sends sig to the child, or to its group when it leads one. False once the child has been
  // reaped: its id may name another process by then.
  bool signal(int sig);
  // The wait status once the child has ended, waiting up to `limit` (zero only looks);
  // nullopt while it still runs.
  std::optional<int> wait_for(std::chrono::milliseconds limit);
  // Kills it (with its group when it leads one) unless it has ended, and reaps it; the wait
  // status.
  int kill_and_reap();
  // For a child meant to outlive this process (the application started anew), or waited for
  // and signalled by the caller's own threads: the handle lets go of it, neither killing nor
  // reaping it, and hands over its pid file descriptor (empty where the kernel has none).
  quarnel_base::UniqueFd release();

 private:
  friend quarnel_base::Result<Child, std::string> start(const StartSpec& spec);

  pid_t pid_ = -1;
  bool own_group_ = false;
  bool reaped_ = false;
  int status_ = 0;
  quarnel_base::UniqueFd pidfd_, in_, out_, err_;
};

// The error is the system's text for a child that could not be started.
quarnel_base::Result<Child, std::string> start(const StartSpec& spec);

// The caller's environment with `changes` applied, as NAME=value texts.
std::vector<std::string> environment_with(const EnvChanges& changes);

}  // namespace quarnel_platform::process
