#pragma once
// The covered programs running now: each launcher keeps one small file under
// $XDG_RUNTIME_DIR/halvane/run/ (its pid, the command, when it started, its
// traffic), rewritten whole about once a second and removed at its end. The
// app lists them; the file of a launcher that died is dropped by the reader.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "launcher/traffic.hpp"

namespace halvane::launcher {

struct RunningApp {
  pid_t pid = 0;  // the launcher's
  std::vector<std::string> command;
  std::uint64_t started_ms = 0;  // Unix time
  Traffic traffic;
};

// $XDG_RUNTIME_DIR/halvane/run; none when the variable names no absolute folder.
std::optional<std::filesystem::path> run_state_folder(const char* xdg_runtime_dir);

// When `pid` started, in clock ticks since boot (/proc/PID/stat): with the pid,
// it tells a launcher from a later process that got the same pid. None: no such process.
std::optional<std::uint64_t> process_start_ticks(pid_t pid);

std::string run_state_text(const RunningApp& app, std::uint64_t start_ticks);
// None when the text is not such a record.
std::optional<std::pair<RunningApp, std::uint64_t>> parse_run_state(const std::string& text);

// This launcher's file. Threads: one.
class RunStateFile {
 public:
  RunStateFile(std::filesystem::path folder, RunningApp app);
  ~RunStateFile();
  RunStateFile(const RunStateFile&) = delete;
  RunStateFile& operator=(const RunStateFile&) = delete;

  // Writes the file whole (sibling, rename): a reader never sees half of it.
  result<void> publish(const Traffic& traffic);

 private:
  std::filesystem::path file_;
  RunningApp app_;
  std::uint64_t start_ticks_ = 0;
};

// The records of launchers still running, oldest first; files of launchers
// that ended, or that no longer parse, are removed.
std::vector<RunningApp> running_apps(const std::filesystem::path& folder);

}  // namespace halvane::launcher
