#pragma once
// Environment variables for tests: set for one scope, and the private desktop
// every test that runs gsettings (itself or in a child) gets.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace halvane::test {

// Puts every variable it changed back as it was.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        ::unsetenv(it->first.c_str());
    }
  }

  void set(const std::string& name, const std::string& value) {
    save(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    save(name);
    ::unsetenv(name.c_str());
  }

 private:
  void save(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// HOME, XDG_CONFIG_HOME and XDG_STATE_HOME under `root` (created here), and
// gsettings on its keyfile backend there: the real desktop is never touched.
inline std::vector<std::pair<std::string, std::string>> private_desktop(const std::filesystem::path& root) {
  for (const char* d : {"home", "config", "state"}) std::filesystem::create_directories(root / d);
  return {{"HOME", (root / "home").string()},
          {"XDG_CONFIG_HOME", (root / "config").string()},
          {"XDG_STATE_HOME", (root / "state").string()},
          {"GSETTINGS_BACKEND", "keyfile"}};
}

}  // namespace halvane::test
