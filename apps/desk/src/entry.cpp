/*
 * Starts the process: a first argument of exactly "telemetry" runs the command-line mode, and
 * anything else runs the desktop. The desktop path builds the application state and the builder,
 * generates the configuration on a thread with a large stack, then hands both to the shell runner.
 * A failure of configuration or runner ends with status 101 and one line on standard error. The
 * setup hook stores the file watcher in a slot shared with the stop hook, so stop sees whatever
 * setup made.
 */
#include "desk/src/entry.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "desk/src/app_config.hpp"
#include "desk/src/commands/dispatch.hpp"
#include "desk/src/commands/setup.hpp"
#include "desk/src/telemetry/cli.hpp"
#include "desk/src/terminal/terminal.hpp"
#include "desk/src/watcher/watcher.hpp"
#include "platform/process.hpp"

namespace quarnel_desk {

namespace {

// The status a fatal error ends the process with.
constexpr int FATAL_STATUS = 101;
// What a fatal error says when what was thrown carries no text.
constexpr const char* UNKNOWN_ERROR = "unknown error";

// The caller reads config and panic only after pthread_join, so the thread's writes are complete
// by then.
struct ConfigJob {
  const std::function<shell::AppConfig()>* make;
  std::optional<shell::AppConfig> config;
  std::string panic;
};

void* config_thread(void* arg) {
  auto* job = static_cast<ConfigJob*>(arg);
  // Nothing thrown may leave a thread's start routine, so every exception becomes panic text
  // instead.
  try {
    job->config = (*job->make)();
  } catch (const std::exception& e) {
    job->panic = e.what();
  } catch (...) {
    job->panic = UNKNOWN_ERROR;
  }
  return nullptr;
}

}  // namespace

quarnel_base::Result<shell::AppConfig> build_config_on_thread(const std::function<shell::AppConfig()>& make,
                                                              std::size_t stack_bytes) {
  ConfigJob job{&make, std::nullopt, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  // rc chains the two calls: creation is tried only when the stack size was accepted, and either
  // failure's code reaches strerror.
  if (rc == 0) rc = pthread_create(&thread, &attr, config_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    return quarnel_base::Err{std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc)};
  }
  pthread_join(thread, nullptr);
  // No config means make threw; a throw whose what() is empty leaves the prefix alone.
  if (!job.config) {
    return quarnel_base::Err{"creating the generated configuration panicked: " + job.panic};
  }
  return std::move(*job.config);
}

shell::Builder make_builder(const AppState& state) {
  shell::Builder builder;
  builder.service(shell::Service::Updater).service(shell::Service::Process).service(shell::Service::Dialog);
  builder.manage(std::make_shared<AppState>(state));
  builder.manage(std::make_shared<terminal::TerminalState>());
  builder.invoke_handler(commands::dispatch_command);
  // Setup and stop both run on the shell's main thread, so the slot needs no lock.
  auto watcher = std::make_shared<std::unique_ptr<watcher::FileWatcher>>();
  builder.on_setup(
      [state, watcher](const shell::AppHandlePtr& app) { *watcher = commands::on_setup(app, state); });
  builder.on_stop([watcher](std::chrono::steady_clock::time_point deadline) {
    // The probes' programs go with the window: nobody reads their answers any more, and one that
    // hangs would otherwise run on after it.
    quarnel_platform::process::end_limited_runs();
    // A stop with no watcher in the slot (setup never ran, or made none) reports success.
    return !*watcher || (*watcher)->stop(deadline);
  });
  return builder;
}

int run(shell::ShellRunner runner) {
  const AppState state = AppState::make();
  shell::Builder builder = make_builder(state);

  auto config = build_config_on_thread(app_config::generate_context);
  if (!config) {
    std::fprintf(stderr, "%s\n", config.error().c_str());
    return FATAL_STATUS;
  }

  quarnel_base::Result<quarnel_base::Done> ran = quarnel_base::Done{};
  try {
    ran = runner(std::move(builder), std::move(*config));
  } catch (const std::exception& e) {
    ran = quarnel_base::Err{std::string(e.what())};
  } catch (...) {
    // A non-standard throw becomes an empty error, which is printed below as unknown error.
    ran = quarnel_base::Err{std::string()};
  }
  if (!ran) {
    const std::string error = ran.error().empty() ? UNKNOWN_ERROR : ran.error();
    std::fprintf(stderr, "error while running Tessaline: %s\n", error.c_str());
    return FATAL_STATUS;
  }
  return 0;
}

int main(int argc, char** argv, shell::ShellRunner runner) {
  std::vector<std::string> args(argv, argv + argc);
  if (args.size() >= 2 && args[1] == "telemetry") {
    // args[0] is the program path, so "quarnel-desk telemetry report" hands run_cli just
    // {"report"}.
    return telemetry::run_cli(std::vector<std::string>(args.begin() + 2, args.end()));
  }
  return run(std::move(runner));
}

}  // namespace quarnel_desk
