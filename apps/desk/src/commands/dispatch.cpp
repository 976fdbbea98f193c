#include "desk/src/commands/dispatch.hpp"

#include <atomic>
#include <exception>
#include <memory>

#include "desk/src/backend_health/backend_health.hpp"
#include "desk/src/commands/args.hpp"
#include "desk/src/commands/digest.hpp"
#include "desk/src/commands/project.hpp"
#include "desk/src/commands/spawn_policy.hpp"
#include "desk/src/telemetry/store.hpp"
#include "quarnel-base/text.hpp"
#include "quarnel-core/aggregator.hpp"

namespace quarnel_desk::commands {

using quarnel_base::Done;
using quarnel_base::Err;
using quarnel_base::Json;

namespace {

template <class T>
ArgSpec state_arg(std::shared_ptr<T> CommandArgs::*field, std::string_view type_name) {
  return {{},
          [field, type_name](const shell::AppHandlePtr& app, const Json&,
                             CommandArgs& out) -> quarnel_base::Result<Done> {
            out.*field = app->state().get<T>();
            if (!(out.*field)) return Err{"state not managed: " + std::string(type_name)};
            return Done{};
          }};
}

// A keyed argument read by `reader` into `field`.
template <class T, class Reader>
ArgSpec keyed(std::string_view key, T CommandArgs::*field, Reader reader) {
  return {key,
          [field, reader](const shell::AppHandlePtr& app, const Json& v,
                          CommandArgs& out) -> quarnel_base::Result<Done> {
            auto r = reader(app, v);
            if (!r) return Err{r.error()};
            out.*field = std::move(*r);
            return Done{};
          }};
}

ArgSpec text_arg(std::string_view key, std::string CommandArgs::*field) {
  return keyed(key, field, [](const shell::AppHandlePtr&, const Json& v) { return read_text(v); });
}
ArgSpec u16_arg(std::string_view key, std::uint16_t CommandArgs::*field) {
  return keyed(key, field, [](const shell::AppHandlePtr&, const Json& v) { return read_u16(v); });
}
ArgSpec any_arg(std::string_view key, Json CommandArgs::*field) {
  return keyed(key, field,
               [](const shell::AppHandlePtr&, const Json& v) { return quarnel_base::Result<Json>(v); });
}
// Left out, the field stays empty.
ArgSpec optional_u64_arg(std::string_view key, std::optional<std::uint64_t> CommandArgs::*field) {
  ArgSpec spec = keyed(key, field, [](const shell::AppHandlePtr&, const Json& v) { return read_u64(v); });
  spec.optional = true;
  return spec;
}
ArgSpec bytes_arg(std::string_view key, std::vector<std::uint8_t> CommandArgs::*field) {
  return keyed(key, field, [](const shell::AppHandlePtr&, const Json& v) { return read_bytes(v); });
}
ArgSpec channel_arg(std::string_view key) {
  return keyed(key, &CommandArgs::channel,
               [](const shell::AppHandlePtr& app, const Json& v) { return read_channel(app, v); });
}

ArgSpec app_state_arg() { return state_arg(&CommandArgs::app_state, "AppState"); }
ArgSpec terminal_arg() { return state_arg(&CommandArgs::terminal, "TerminalState"); }

CommandResult qn_snapshot(const shell::AppHandlePtr&, CommandArgs& a) {
  return quarnel_core::aggregator::load_extended(a.app_state->config, a.app_state->cache);
}

// The bridge runs on the pool for blocking work once its turn comes, shared with every
// identical request then in flight.
void qn_mainline_tier(const shell::AppHandlePtr& app, CommandArgs& a, Answer answer) {
  auto id = mainline_tier_id(*a.app_state->config, a.main_line_id);
  if (!id) return answer(Err{id.error()});
  a.app_state->tier_lookups->request(
      *id,
      [config = a.app_state->config](const std::string& clean) {
        return run_verify_mainline_tier(*config, clean);
      },
      [app](std::function<void()> work) { app->spawn_blocking(std::move(work)); }, answer);
}

// The key probe runs on the pool for blocking work once its turn comes, shared with every call
// then waiting; each call then loads its own snapshot through the shared cache, on a thread of
// its own, so that no call waits for another's snapshot.
void qn_backend_health(const shell::AppHandlePtr& app, CommandArgs& a, Answer answer) {
  auto config = a.app_state->config;
  auto cache = a.app_state->cache;
  Json policy = backend_health::read_policy(config->project_dir);
  if (auto denied = spawn_policy::ensure_spawn_allowed(quarnel_base::path_display(config->bridge_bin)))
    return answer(Err{denied->message()});
  a.app_state->key_probes->request(
      KeyProbes::KEY,
      [config](const std::string&) -> KeyProbes::Report { return backend_health::run_probe(*config); },
      [app](std::function<void()> work) { app->spawn_blocking(std::move(work)); },
      [app, config, cache, policy = std::move(policy), answer](const KeyProbes::Report& probe) {
        if (!probe) return answer(Err{probe.error()});
        const auto reply = [config, cache, policy, probe = *probe, answer] {
          try {
            answer(backend_health::health_answer(policy, probe,
                                                 quarnel_core::aggregator::load_extended(config, cache)));
          } catch (const std::exception& e) {
            answer(Err{std::string("command qn_backend_health failed: ") + e.what()});
          }
        };
        try {
          app->spawn_blocking(reply);
        } catch (const std::exception&) {
          reply();  // no thread to be had: this one answers
        }
      });
}

std::vector<Command> build_table() {
  using A = CommandArgs;
  std::vector<Command> t;
  t.push_back({"qn_snapshot", RunsOn::Task, {app_state_arg()}, qn_snapshot});
  // Reads the backend policy, then waits for the key probe's turn without holding a thread.
  t.push_back({"qn_backend_health", RunsOn::Blocking, {app_state_arg()}, {}, qn_backend_health});
  // A locked database is waited on for seconds, which must not take a worker the snapshot needs.
  t.push_back({"qn_telemetry_record",
               RunsOn::Blocking,
               {app_state_arg(), text_arg("event", &A::event), any_arg("props", &A::props)},
               [](const shell::AppHandlePtr&, A& a) -> CommandResult {
                 auto r = telemetry::record_event(a.event, a.props);
                 if (!r) return Err{r.error()};
                 return Json(nullptr);
               }});
  t.push_back({"qn_mark_seen", RunsOn::Task, {app_state_arg()}, [](const shell::AppHandlePtr&, A&) {
                 return qn_mark_seen();
               }});
  t.push_back(
      {"qn_digest", RunsOn::Task, {app_state_arg()}, [](const shell::AppHandlePtr&, A&) -> CommandResult {
         return qn_digest();
       }});
  t.push_back({"qn_task", RunsOn::Task, {text_arg("id", &A::id)}, [](const shell::AppHandlePtr&, A& a) {
                 return qn_task(a.id);
               }});
  t.push_back({"qn_mainline_tier",
               RunsOn::Task,
               {app_state_arg(), text_arg("mainLineId", &A::main_line_id)},
               {},
               qn_mainline_tier});
  // The user's way to stop the agents: it never waits behind tier lookups or a hung bridge.
  t.push_back(
      {"qn_stop_run",
       RunsOn::Urgent,
       {app_state_arg(), text_arg("confirmation", &A::confirmation)},
       [](const shell::AppHandlePtr&, A& a) { return qn_stop_run(*a.app_state->config, a.confirmation); }});
  t.push_back({"pty_open",
               RunsOn::MainThread,
               {terminal_arg(), app_state_arg(), channel_arg("channel"), u16_arg("rows", &A::rows),
                u16_arg("cols", &A::cols)},
               [](const shell::AppHandlePtr&, A& a) {
                 return terminal::pty_open(*a.terminal, a.app_state->config->project_dir,
                                           std::move(*a.channel), a.rows, a.cols);
               }});
  // `ack`, which callers may leave out, is how many output bytes of the session the page has
  // written to its screen: the session's output is paced by it. It rides on the page's input
  // road, which already reaches the session in order, instead of a command of its own.
  t.push_back({"pty_write",
               RunsOn::MainThread,
               {terminal_arg(), bytes_arg("data", &A::data), optional_u64_arg("ack", &A::acknowledged)},
               [](const shell::AppHandlePtr&, A& a) {
                 return terminal::pty_write(*a.terminal, a.data, a.acknowledged);
               }});
  t.push_back(
      {"pty_resize",
       RunsOn::MainThread,
       {terminal_arg(), u16_arg("rows", &A::rows), u16_arg("cols", &A::cols)},
       [](const shell::AppHandlePtr&, A& a) { return terminal::pty_resize(*a.terminal, a.rows, a.cols); }});
  t.push_back({"pty_close", RunsOn::MainThread, {terminal_arg()}, [](const shell::AppHandlePtr&, A& a) {
                 return terminal::pty_close(*a.terminal);
               }});
  return t;
}

// The page shows the serialiser's text when an answer cannot become JSON text (a string
// that is not valid UTF-8), rather than the shell failing on it later.
CommandResult check_serialisable(CommandResult r) {
  if (!r) return r;
  try {
    (void)r.value().dump();
  } catch (const Json::exception& e) {
    return Err{std::string(e.what())};
  }
  return r;
}

std::string failed_text(const Command& command, const char* what) {
  std::string text = "command " + std::string(command.name) + " failed";
  if (what) text += std::string(": ") + what;
  return text;
}

void answer(shell::Resolver& resolver, const CommandResult& r) {
  if (r) {
    resolver.resolve(r.value());
  } else {
    resolver.reject(r.error());
  }
}

}  // namespace

const std::vector<Command>& command_table() {
  static const std::vector<Command> table = build_table();
  return table;
}

const Command* find_command(std::string_view name) {
  for (const auto& c : command_table()) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

quarnel_base::Result<CommandArgs> extract_args(const Command& command, const shell::AppHandlePtr& app,
                                               const Json& args) {
  CommandArgs out;
  static const Json null_value;
  for (const auto& spec : command.args) {
    if (spec.key.empty()) {
      if (auto r = spec.read(app, null_value, out); !r) return Err{r.error()};
      continue;
    }
    const Json* v = quarnel_base::find(args, spec.key);
    if (!v && spec.optional) continue;
    if (!v) return Err{missing_key_error(command.name, spec.key)};
    // The shell leaves an argument nested beyond the depth limit as a discarded value.
    if (v->is_discarded())
      return Err{invalid_args_error(command.name, spec.key, quarnel_base::too_deep_text())};
    if (auto r = spec.read(app, *v, out); !r)
      return Err{invalid_args_error(command.name, spec.key, r.error())};
  }
  return out;
}

CommandResult invoke(const Command& command, const shell::AppHandlePtr& app, const Json& args) {
  // Exceptions never cross a command body: the page gets a text instead of a call that never
  // answers.
  try {
    auto extracted = extract_args(command, app, args);
    if (!extracted) return Err{extracted.error()};
    return check_serialisable(command.body(app, *extracted));
  } catch (const std::exception& e) {
    return Err{failed_text(command, e.what())};
  } catch (...) {
    return Err{failed_text(command, nullptr)};
  }
}

void invoke(const Command& command, const shell::AppHandlePtr& app, const Json& args, const Answer& answer) {
  if (!command.deferred) return answer(invoke(command, app, args));
  // Once only: a body that threw after it handed the answer on has answered already.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  Answer once = [answered, answer](const CommandResult& r) {
    if (!answered->exchange(true)) answer(check_serialisable(r));
  };
  try {
    auto extracted = extract_args(command, app, args);
    if (!extracted) return once(Err{extracted.error()});
    command.deferred(app, *extracted, once);
  } catch (const std::exception& e) {
    once(Err{failed_text(command, e.what())});
  } catch (...) {
    once(Err{failed_text(command, nullptr)});
  }
}

void dispatch_command(const shell::AppHandlePtr& app, const std::string& name, Json args,
                      std::shared_ptr<shell::Resolver> resolver) {
  const Command* command = find_command(name);
  if (!command) return resolver->reject("Command " + name + " not found");
  if (command->runs_on == RunsOn::MainThread) return answer(*resolver, invoke(*command, app, args));
  auto work = [app, command, args = std::move(args), resolver] {
    invoke(*command, app, args, [resolver](const CommandResult& r) { answer(*resolver, r); });
  };
  // A runtime that cannot take the work (no thread left to start) still answers the call.
  try {
    switch (command->runs_on) {
      case RunsOn::Blocking:
        app->spawn_blocking(std::move(work));
        break;
      case RunsOn::Urgent:
        app->spawn_urgent(std::move(work));
        break;
      default:
        app->spawn(std::move(work));
    }
  } catch (const std::exception& e) {
    resolver->reject(failed_text(*command, e.what()));
  }
}

}  // namespace quarnel_desk::commands
