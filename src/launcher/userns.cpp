#include "launcher/userns.hpp"

#include <fstream>

namespace halvane::launcher {

std::optional<std::string> userns_blocker(const SysctlReader& read) {
  // Debian's and older Ubuntu kernels' own switch.
  if (read("kernel/unprivileged_userns_clone") == "0")
    return "user namespaces are switched off for ordinary users (kernel.unprivileged_userns_clone = 0); "
           "allow them with `sudo sysctl -w kernel.unprivileged_userns_clone=1` and keep that in a file under "
           "/etc/sysctl.d/";
  if (read("user/max_user_namespaces") == "0")
    return "user namespaces are switched off (user.max_user_namespaces = 0); allow them with "
           "`sudo sysctl -w user.max_user_namespaces=15000` and keep that in a file under /etc/sysctl.d/";
  // Ubuntu 23.10 and later: granted per program by an AppArmor profile.
  if (read("kernel/apparmor_restrict_unprivileged_userns") == "1")
    return "AppArmor restricts user namespaces to programs with a profile that allows them "
           "(kernel.apparmor_restrict_unprivileged_userns = 1); load Halvane's profile with "
           "`sudo apparmor_parser -r /etc/apparmor.d/halvane` (the package installs it), or allow every program "
           "with `sudo sysctl -w kernel.apparmor_restrict_unprivileged_userns=0`";
  return std::nullopt;
}

SysctlReader proc_sys_reader() {
  return [](const std::string& path) -> std::optional<std::string> {
    std::ifstream in("/proc/sys/" + path);
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    return line;
  };
}

}  // namespace halvane::launcher
