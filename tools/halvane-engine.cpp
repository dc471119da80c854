// Developer tool: the engine without the window. Reads one JSON request per
// line on standard input, {"cmd": NAME, "args": {...}}, and answers each, in
// order, with one line {"ok": VALUE} or {"err": TEXT} from the same command
// table the window uses. Stops the engine and exits when standard input
// closes or after `quit`.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/runtime.hpp"
#include "bypass/bypass.hpp"
#include "bypass/system_proxy/guard_process.hpp"
#include "commands/commands.hpp"

namespace {

using halvane::result;

using nlohmann::ordered_json;

// One line of output; a text with bytes that are not UTF-8 gets U+FFFD, not an exception.
std::string line_of(const ordered_json& reply) {
  return reply.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}
std::string err_line(const std::string& text) { return line_of({{"err", text}}); }

struct Request {
  std::string cmd;
  ordered_json args;
};

// The line's one parse: the command gets its arguments as parsed here.
result<Request> parse_request(const std::string& line) {
  auto j = halvane::parse_strict_object(line);
  if (!j) return halvane::fail("invalid request: " + j.error_text());
  auto cmd = j->find("cmd");
  if (cmd == j->end() || !cmd->is_string()) return halvane::fail("invalid request: `cmd` must be a string");
  auto args = j->find("args");
  return Request{cmd->get<std::string>(), args == j->end() ? ordered_json::object() : std::move(*args)};
}

// Lines of standard input, the last one also without its newline. Plain
// reads rather than iostreams: the streams' start-up alone touches half a
// MiB of the library, which is most of what the engine holds at rest.
class LineReader {
 public:
  bool next(std::string& line) {
    for (;;) {
      if (auto end = pending_.find('\n', scanned_); end != std::string::npos) {
        line.assign(pending_, 0, end);
        pending_.erase(0, end + 1);
        scanned_ = 0;
        return true;
      }
      scanned_ = pending_.size();
      char buf[4096];
      const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending_.append(buf, static_cast<std::size_t>(n));
    }
    if (pending_.empty()) return false;
    line = std::move(pending_);
    pending_.clear();
    scanned_ = 0;
    return true;
  }

 private:
  std::string pending_;
  std::size_t scanned_ = 0;
};

void write_line(std::string line) {
  line += '\n';
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

int main() {
  // First: this executable is also the desktop proxy's guard process.
  if (auto status = halvane::system_proxy::guard_process_main()) return *status;
  // A peer that vanished must end its connection, not the process.
  std::signal(SIGPIPE, SIG_IGN);

  halvane::Runtime runtime;
  int exit_status = -1;
  {
    halvane::bypass::Bypass bypass(runtime);
    const halvane::commands::ExitHook on_exit = [&exit_status](int status) { exit_status = status; };
    auto dispatch = [&](Request& r) {
      std::optional<result<ordered_json>> answer;
      auto call = [&]() -> boost::asio::awaitable<void> {
        answer = co_await halvane::commands::dispatch(bypass, on_exit, std::move(r.cmd), std::move(r.args));
      };
      boost::asio::co_spawn(runtime.executor(), call, boost::asio::use_future).get();
      return std::move(*answer);
    };

    LineReader input;
    std::string line;
    while (exit_status < 0 && input.next(line)) {
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      auto request = parse_request(line);
      std::string reply;
      if (!request) {
        reply = err_line(request.error_text());
      } else {
        auto answer = dispatch(*request);
        reply = answer ? line_of({{"ok", std::move(*answer)}}) : err_line(answer.error_text());
      }
      write_line(std::move(reply));
    }
    boost::asio::co_spawn(runtime.executor(), bypass.stop(), boost::asio::use_future).get();
  }
  runtime.shutdown();
  return exit_status < 0 ? 0 : exit_status;
}
