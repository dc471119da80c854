#pragma once
// The native command table: the one entry point the window bridge and the
// developer engine tool call. Adding an engine command means one entry here.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace halvane::bypass {
class Bypass;
}

namespace halvane::commands {

// How `quit` ends the program hosting the engine: called with the exit status.
using ExitHook = std::function<void(int status)>;

// Success: the reply's JSON value. Failure: the error text, unchanged.
using Reply = boost::asio::awaitable<result<nlohmann::ordered_json>>;
// `args` is the call's argument object as parsed, once, where the call arrived.
using Handler = Reply (*)(bypass::Bypass& bypass, const ExitHook& exit, const nlohmann::ordered_json& args);

// Where a long command's progress goes, one JSON event at a time, in order,
// before its reply; from any thread.
using EventSink = std::function<void(nlohmann::ordered_json event)>;
using EventHandler = Reply (*)(bypass::Bypass& bypass, const ExitHook& exit, const nlohmann::ordered_json& args,
                               const EventSink& events);

// A command has either `run`, or `run_with_events` when it reports progress.
struct Command {
  std::string_view name;
  Handler run;
  EventHandler run_with_events = nullptr;
};

// Every engine command, in the order docs/bridge.md lists them.
std::span<const Command> table();

// The entry named `name` exactly, or nullptr.
const Command* find(std::string_view name);

// Runs `command` with its parsed argument object. The arguments are taken by
// value so a call spawned as a task owns them; `bypass` and `exit` must
// outlive the call.
Reply run(const Command& command, bypass::Bypass& bypass, const ExitHook& exit, nlohmann::ordered_json args,
          EventSink events = {});

// run() for the command named `name`: "unknown command `NAME`" when there is none.
Reply dispatch(bypass::Bypass& bypass, const ExitHook& exit, std::string name, nlohmann::ordered_json args,
               EventSink events = {});

}  // namespace halvane::commands
