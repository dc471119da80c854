#include "launcher/run_state.hpp"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/file.hpp"
#include "base/json.hpp"

namespace halvane::launcher {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Room for the longest command line the kernel takes, escaped as JSON.
constexpr std::size_t record_limit = 16 * 1024 * 1024;

std::optional<fs::path> run_state_folder(const char* xdg_runtime_dir) {
  if (!xdg_runtime_dir || xdg_runtime_dir[0] != '/') return std::nullopt;
  return fs::path(xdg_runtime_dir) / "halvane" / "run";
}

std::optional<std::uint64_t> process_start_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!in || !std::getline(in, stat)) return std::nullopt;
  // The command name in parentheses may hold spaces and parentheses: fields are counted after the last ')'.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  // Field 3 (state) comes first here; start time is field 22.
  for (int i = 3; i <= 22; ++i)
    if (!(fields >> field)) return std::nullopt;
  try {
    return std::stoull(field);
  } catch (...) {
    return std::nullopt;
  }
}

std::string run_state_text(const RunningApp& app, std::uint64_t start_ticks) {
  return json{{"pid", app.pid},
              {"startTicks", start_ticks},
              {"command", app.command},
              {"started", app.started_ms},
              {"connections", app.traffic.connections},
              {"bytesUp", app.traffic.bytes_up},
              {"bytesDown", app.traffic.bytes_down}}
      .dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<std::pair<RunningApp, std::uint64_t>> parse_run_state(const std::string& text) {
  const auto parsed = parse_strict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto& j = *parsed;
  auto number = [&](const char* key) -> std::optional<std::uint64_t> {
    const auto it = j.find(key);
    if (it == j.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<std::uint64_t>();
  };
  const auto pid = number("pid"), ticks = number("startTicks"), started = number("started");
  const auto connections = number("connections"), up = number("bytesUp"), down = number("bytesDown");
  const auto command = j.find("command");
  if (!pid || *pid == 0 || *pid > 0x7fffffff || !ticks || !started || !connections || !up || !down ||
      command == j.end() || !command->is_array() || command->empty())
    return std::nullopt;
  RunningApp app;
  app.pid = static_cast<pid_t>(*pid);
  app.started_ms = *started;
  app.traffic = {*connections, *up, *down};
  for (const auto& word : *command) {
    if (!word.is_string()) return std::nullopt;
    app.command.push_back(word.get<std::string>());
  }
  return std::pair{std::move(app), *ticks};
}

RunStateFile::RunStateFile(fs::path folder, RunningApp app)
    : file_(std::move(folder) / (std::to_string(app.pid) + ".json")),
      app_(std::move(app)),
      start_ticks_(process_start_ticks(app_.pid).value_or(0)) {}

RunStateFile::~RunStateFile() {
  std::error_code ignored;
  fs::remove(file_, ignored);
}

result<void> RunStateFile::publish(const Traffic& traffic) {
  app_.traffic = traffic;
  if (auto failure = replace_file(file_, run_state_text(app_, start_ticks_), 0600))
    return fail("cannot write " + (failure->in_folder() ? file_.parent_path() : file_).string() + ": " + failure->why);
  return success();
}

std::vector<RunningApp> running_apps(const fs::path& folder) {
  std::vector<RunningApp> apps;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const auto& path = entry.path();
    if (path.extension() != ".json") continue;  // a sibling being written
    auto text = read_small_file(path, record_limit);
    auto record = parse_run_state(text && *text ? **text : std::string());
    const bool alive = record && path.stem() == std::to_string(record->first.pid) &&
                       process_start_ticks(record->first.pid) == record->second;
    if (!alive) {
      std::error_code ignored;
      fs::remove(path, ignored);
      continue;
    }
    apps.push_back(std::move(record->first));
  }
  std::sort(apps.begin(), apps.end(), [](const auto& a, const auto& b) { return a.started_ms < b.started_ms; });
  return apps;
}

}  // namespace halvane::launcher
