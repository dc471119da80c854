#include "base/xdg.hpp"

#include <cstdlib>

namespace halvane {
namespace {

std::optional<std::filesystem::path> absolute(const char* variable) {
  const char* value = std::getenv(variable);
  if (!value || *value != '/') return std::nullopt;
  return std::filesystem::path(value);
}

std::optional<std::filesystem::path> xdg_home(const char* variable, const char* under_home) {
  if (auto set = absolute(variable)) return set;
  if (auto home = absolute("HOME")) return *home / under_home;
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> xdg_state_home() { return xdg_home("XDG_STATE_HOME", ".local/state"); }

std::optional<std::filesystem::path> xdg_config_home() { return xdg_home("XDG_CONFIG_HOME", ".config"); }

}  // namespace halvane
