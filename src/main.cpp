#include <unistd.h>

#include <filesystem>
#include <string_view>

#include "app/run.hpp"
#include "bypass/system_proxy/guard_process.hpp"
#include "launcher/run_main.hpp"

int main(int argc, char** argv) {
  // First: this executable is also the desktop proxy's guard process.
  if (auto status = halvane::system_proxy::guard_process_main()) return *status;
  // `halvane run …` covers one program and starts no window. The small
  // halvane-run beside this executable does it; here only when it is missing.
  if (argc > 1 && std::string_view(argv[1]) == "run") {
    std::error_code ec;
    const auto tool = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path() / "halvane-run";
    if (!ec) ::execv(tool.c_str(), argv + 1);
    return halvane::launcher::run_main(argc - 2, argv + 2);
  }
  halvane::app::run(argc, argv);
}
