#pragma once
// Why this system refuses an ordinary user a user namespace, told as the
// setting and what to do about it.
#include <functional>
#include <optional>
#include <string>

namespace halvane::launcher {

// Reads one setting under /proc/sys by its path there ("user/max_user_namespaces"):
// the text without its line end, none when the file does not exist.
using SysctlReader = std::function<std::optional<std::string>(const std::string& path)>;

// The one-line advice for the first setting that switches user namespaces off
// for ordinary users; none when no setting explains a refusal.
std::optional<std::string> userns_blocker(const SysctlReader& read);

// The reader of this system's /proc/sys.
SysctlReader proc_sys_reader();

}  // namespace halvane::launcher
