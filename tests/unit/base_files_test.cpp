// The one way small files are read, and the XDG folders every caller finds.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "base/file.hpp"
#include "base/xdg.hpp"
#include "support/environment.hpp"

namespace halvane {
namespace {
namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "halvane-base-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

std::string describe(const result<std::optional<std::string>>& r) {
  if (!r) return "error: " + r.error_text();
  return *r ? "text: " + **r : "none";
}

TEST(read_small_file, table) {
  TempDir dir;
  const auto file = dir.path / "f";
  write(dir.path / "target", "secret");
  struct Case {
    const char* name;
    std::function<void()> make;  // puts something at `file`
    std::string want;            // PATH stands for the file's path
  };
  const Case cases[] = {
      {"a regular file", [&] { write(file, "{\"a\":1}\n"); }, "text: {\"a\":1}\n"},
      {"an empty file", [&] { write(file, ""); }, "text: "},
      {"exactly the cap", [&] { write(file, std::string(16, 'x')); }, "text: " + std::string(16, 'x')},
      {"missing", [] {}, "none"},
      {"one byte over the cap", [&] { write(file, std::string(17, 'x')); }, "error: could not read PATH: too large"},
      {"a symlink to a regular file", [&] { fs::create_symlink(dir.path / "target", file); },
       "error: could not read PATH: a symbolic link"},
      {"a dangling symlink", [&] { fs::create_symlink(dir.path / "nowhere", file); },
       "error: could not read PATH: a symbolic link"},
      {"a directory", [&] { fs::create_directory(file); }, "error: could not read PATH: not a regular file"},
      // Nobody writes to it: a blocking open would wait for ever.
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, "error: could not read PATH: not a regular file"},
  };
  for (const auto& c : cases) {
    fs::remove_all(file);
    c.make();
    std::string want = c.want;
    if (auto at = want.find("PATH"); at != std::string::npos) want.replace(at, 4, file.string());
    EXPECT_EQ(describe(read_small_file(file, 16)), want) << c.name;
  }
}

TEST(read_small_file, names_the_system_error) {
  TempDir dir;
  write(dir.path / "f", "x");
  // A path through a regular file cannot be opened.
  const auto through = dir.path / "f" / "g";
  EXPECT_EQ(describe(read_small_file(through, 16)), "error: could not read " + through.string() + ": Not a directory");
}

TEST(xdg_folders, follow_the_rule) {
  struct Case {
    const char* xdg;   // nullptr: unset
    const char* home;  // nullptr: unset
    const char* state;
    const char* config;  // nullptr: none
  };
  const Case cases[] = {
      {"/x", "/home/u", "/x", "/x"},
      {"/x/", nullptr, "/x/", "/x/"},
      {nullptr, "/home/u", "/home/u/.local/state", "/home/u/.config"},
      {"", "/home/u", "/home/u/.local/state", "/home/u/.config"},
      // Relative values are ignored, as the rule says.
      {"rel/x", "/home/u", "/home/u/.local/state", "/home/u/.config"},
      {"rel/x", "home/u", nullptr, nullptr},
      {nullptr, "", nullptr, nullptr},
      {nullptr, nullptr, nullptr, nullptr},
  };
  const auto text = [](const std::optional<fs::path>& p) { return p ? p->string() : std::string("(none)"); };
  for (const auto& c : cases) {
    test::ScopedEnv env;
    for (const char* variable : {"XDG_STATE_HOME", "XDG_CONFIG_HOME"})
      c.xdg ? env.set(variable, c.xdg) : env.unset(variable);
    c.home ? env.set("HOME", c.home) : env.unset("HOME");
    const std::string label = std::string(c.xdg ? c.xdg : "(unset)") + " / " + (c.home ? c.home : "(unset)");
    EXPECT_EQ(text(xdg_state_home()), c.state ? c.state : "(none)") << label;
    EXPECT_EQ(text(xdg_config_home()), c.config ? c.config : "(none)") << label;
  }
}

TEST(xdg_folders, each_reads_its_own_variable) {
  test::ScopedEnv env;
  env.set("HOME", "/home/u");
  env.set("XDG_STATE_HOME", "/state");
  env.unset("XDG_CONFIG_HOME");
  EXPECT_EQ(xdg_state_home(), fs::path("/state"));
  EXPECT_EQ(xdg_config_home(), fs::path("/home/u/.config"));
}

}  // namespace
}  // namespace halvane
