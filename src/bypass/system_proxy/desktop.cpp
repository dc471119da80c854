#include "bypass/system_proxy/desktop.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "bypass/system_proxy/settings.hpp"

namespace halvane::system_proxy {

result<ChildOutput> ToolRuns::run(const std::string& step, std::vector<std::string> argv) {
  if (hung_) return fail(step + ": " + program_ + " timed out");
  auto ran = run_captured(argv);
  if (!ran) return fail(step + ": " + ran.error_text());
  if (ran->end == ChildOutput::End::timed_out) {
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
    auto candidate = std::filesystem::path(rest.substr(0, colon)) / program;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

namespace {

// XDG_CURRENT_DESKTOP is a colon-separated list, e.g. "KDE" or "ubuntu:GNOME".
bool session_is_kde() {
  const char* names = std::getenv("XDG_CURRENT_DESKTOP");
  if (!names) return false;
  std::string_view rest = names;
  for (;;) {
    auto colon = rest.find(':');
    if (rest.substr(0, colon) == "KDE") return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace

// The newer tool when it is there, else the older one.
result<std::unique_ptr<Desktop>> session_desktops_for_kde() {
  for (const char* tool : {"kwriteconfig6", "kwriteconfig5"})
    if (on_path(tool)) return kde_desktop(std::string(tool));
  return fail(std::string(kde_tools_missing_text));
}

result<std::vector<std::unique_ptr<Desktop>>> session_desktops() {
  std::vector<std::unique_ptr<Desktop>> out;
  if (session_is_kde()) {
    auto kde = session_desktops_for_kde();
    if (!kde) return std::move(kde).take_error();
    out.push_back(std::move(*kde));
    // GTK apps and Firefox on KDE still read GNOME's keys.
    if (supported()) out.push_back(gnome_desktop());
    return out;
  }
  if (!supported()) return fail(std::string(gsettings_missing_text));
  out.push_back(gnome_desktop());
  return out;
}

}  // namespace halvane::system_proxy
