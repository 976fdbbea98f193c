#pragma once
// The command table and the dispatcher the shell calls for every invocation from the page.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desk/src/app_state.hpp"
#include "desk/src/shell.hpp"
#include "desk/src/terminal/terminal.hpp"
#include "quarnel-base/json.hpp"
#include "quarnel-base/result.hpp"

namespace quarnel_desk::commands {

enum class RunsOn {
  Task,        // on the multi-threaded runtime; the dispatcher returns at once
  Blocking,    // on the pool for blocking work (a program without a time limit); returns at once
  Urgent,      // on the pool nothing else queues in, so it starts at once; returns at once
  MainThread,  // to completion inside the dispatcher
};

// The extracted arguments of one call; each command's body reads only its own fields.
struct CommandArgs {
  std::shared_ptr<AppState> app_state;
  std::shared_ptr<terminal::TerminalState> terminal;
  std::string event;
  quarnel_base::Json props;
  std::string id;
  std::string main_line_id;
  std::string confirmation;
  std::optional<shell::Channel> channel;
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  std::vector<std::uint8_t> data;
  std::optional<std::uint64_t> acknowledged;
};

// One argument of a command: a managed state (no key) or a value named by key.
struct ArgSpec {
  std::string_view key;
  // Fills its field of CommandArgs; the error is the whole text for a state, the reader's
  // description for a keyed value.
  std::function<quarnel_base::Result<quarnel_base::Done>(const shell::AppHandlePtr&,
                                                         const quarnel_base::Json& value, CommandArgs&)>
      read;
  // A keyed value the caller may leave out; its field then keeps its initial value.
  bool optional = false;
};

using CommandResult = quarnel_base::Result<quarnel_base::Json>;
using Body = std::function<CommandResult(const shell::AppHandlePtr&, CommandArgs&)>;
// Gives the call's answer, once.
using Answer = std::function<void(const CommandResult&)>;
// A body that answers later through `answer`, without holding its thread meanwhile (a request
// that waits its turn behind others).
using DeferredBody = std::function<void(const shell::AppHandlePtr&, CommandArgs&, Answer answer)>;

struct Command {
  std::string_view name;
  RunsOn runs_on;
  std::vector<ArgSpec> args;  // extracted in this order, the first failure ends the call
  Body body;                  // exactly one of the two bodies is set
  DeferredBody deferred = {};
};

const std::vector<Command>& command_table();
// Exact, case-sensitive match of the whole name; nullptr when not in the table.
const Command* find_command(std::string_view name);

// Takes the arguments from the call's argument object in the command's order.
quarnel_base::Result<CommandArgs> extract_args(const Command& command, const shell::AppHandlePtr& app,
                                               const quarnel_base::Json& args);

// Extracts, runs the body and gives its answer; an exception becomes the call's error text.
CommandResult invoke(const Command& command, const shell::AppHandlePtr& app, const quarnel_base::Json& args);
// The same for a command of either kind: the answer comes through `answer`, once, now or
// (a deferred body) later.
void invoke(const Command& command, const shell::AppHandlePtr& app, const quarnel_base::Json& args,
            const Answer& answer);

// The shell's command handler: answers every call, "Command <name> not found" for a name that
// is not a command; a failure to schedule the work is the call's error text as well.
void dispatch_command(const shell::AppHandlePtr& app, const std::string& name, quarnel_base::Json args,
                      std::shared_ptr<shell::Resolver> resolver);

}  // namespace quarnel_desk::commands
