#pragma once
// The native command table: the one entry point the window bridge and the
// developer engine tool call.
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace halvane::bypass {
class Bypass;
}

namespace halvane::commands {

// What `quit` needs from the application: ask it to exit with a status.
struct App {
  std::function<void(int status)> exit;
};

// True for the four engine commands: bypass_start, bypass_stop, bypass_stats, quit.
bool handles(std::string_view name);

// Runs one command. `args_json` is the raw JSON text of the argument object
// (strict decoding needs the text, e.g. to refuse duplicate keys). The texts
// are taken by value so a call spawned as a task owns them; `bypass` and
// `app` must outlive the call.
// Success: the reply as compact JSON text. Failure: the error text, unchanged.
boost::asio::awaitable<result<std::string>> dispatch(bypass::Bypass& bypass, const App& app,
                                                     std::string name, std::string args_json);

}  // namespace halvane::commands
