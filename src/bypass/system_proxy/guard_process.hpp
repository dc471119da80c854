#pragma once
// What keeps the user's saved copy safe across processes: a claim on it (a
// lock beside the state file), and a guard process outside this one that
// puts the settings back when this process dies holding the claim (SIGKILL,
// an out-of-memory kill), where no code of ours runs any more.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string_view>

#include "base/result.hpp"
#include "base/unique_fd.hpp"

namespace halvane::system_proxy {

// For main(), before anything else: when this process was started as a guard,
// runs it and returns its exit status; otherwise none. Calling it also marks
// the executable as one that can be a guard, which is what watch() starts.
std::optional<int> guard_process_main();

// Apply's error when another process holds the claim.
inline constexpr std::string_view claimed_elsewhere_text =
    "another Halvane run holds the desktop proxy settings — stop it first.";

// Threads: one owner at a time.
class DesktopClaim {
 public:
  // Takes the lock, waiting up to `wait` while another process (a running
  // engine, or a guard putting a killed one's settings back) holds it.
  // Without a state directory, or when the lock file cannot be made, the
  // claim holds no lock (nothing can be saved then either).
  static result<DesktopClaim> take(std::chrono::milliseconds wait);

  DesktopClaim(DesktopClaim&& other) noexcept;
  DesktopClaim& operator=(DesktopClaim&& other) noexcept;
  DesktopClaim(const DesktopClaim&) = delete;
  DesktopClaim& operator=(const DesktopClaim&) = delete;
  // Tells the guard that nothing is owed, then gives the lock up.
  ~DesktopClaim();

  // Starts the guard process, which holds the lock with this process from
  // then on. Does nothing in an executable whose main() never called
  // guard_process_main().
  result<void> watch();
  // The guard's process id, or -1.
  pid_t guard_pid() const { return guard_pid_; }

 private:
  explicit DesktopClaim(UniqueFd lock) : lock_(std::move(lock)) {}
  void release();

  UniqueFd lock_;
  UniqueFd guard_;  // this side of the guard's socket
  pid_t guard_pid_ = -1;
};

}  // namespace halvane::system_proxy
