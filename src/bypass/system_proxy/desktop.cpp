#include "bypass/system_proxy/desktop.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

namespace halvane::system_proxy {

result<ChildOutput> ToolRuns::run(const std::string& step, std::vector<std::string> argv) {
  if (hung_) return fail(step + ": " + program_ + " timed out");
  auto ran = run_captured(argv);
  if (!ran) return fail(step + ": " + ran.error_text());
  if (ran->end == ChildOutput::End::timed_out) {
    // Without this flag, restoring nine keys through a hung tool at the default 3 s deadline would
    // take 27 s; with it, about 3 s. Printing too much does not set it, because such a program
    // still responds.
    hung_ = true;
    return fail(step + ": " + program_ + " timed out");
  }
  if (ran->end == ChildOutput::End::printed_too_much) return fail(step + ": " + program_ + " printed too much");
  return ran;
}

bool on_path(std::string_view program) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string_view rest = path;
  for (;;) {
    auto colon = rest.find(':');
    // For the last entry `colon` is npos and substr takes all that remains. An empty entry yields
    // the bare program name, which is looked up in the current directory.
    auto candidate = std::filesystem::path(rest.substr(0, colon)) / program;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace halvane::system_proxy
