// Start at login: the entry's Exec line as desktop parsers read it back, the
// real validator, the entry's place and the file steps.
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/autostart.hpp"
#include "environment.hpp"

namespace halvane::app {
namespace {
namespace fs = std::filesystem;

// Shared by the tests that build an entry; the program path is not part of it and goes to
// autostart_entry separately.
const EntryFields fields{"Halvane", "Halvane — VPN and DPI-bypass client", "halvane"};

// Gives a test its own new folder and deletes it with everything inside when the test's scope
// ends, also after a failed ASSERT returns early.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "halvane-autostart-XXXXXX").string();
    // mkdtemp overwrites the X characters in pattern's own buffer and returns that buffer, so the
    // pattern has to be a writable string; the assignment copies the text into path before pattern
    // is destroyed.
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    // The error_code form reports a failed removal in ec instead of throwing, since an exception
    // leaving a destructor would end the whole test program.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// A file that cannot be opened reads as an empty string.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Replaces any earlier content. The temporary stream closes at the end of the statement, so the
// text is on file before the caller goes on. The parent folder must already exist.
void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// The program and arguments a launcher would run: the key file's string
// unescaping, the field codes (only %% may appear: a lone % is a fault), then
// the shell-style quoting of the Exec value, as GLib reads it.
std::vector<std::string> command_of(const std::string& entry) {
  GKeyFile* file = g_key_file_new();
  std::vector<std::string> argv;
  if (g_key_file_load_from_data(file, entry.data(), entry.size(), G_KEY_FILE_NONE, nullptr)) {
    // First layer: GLib undoes the key file's own backslash escapes. A backslash of the path
    // inside double quotes is four in the file: this call leaves two, and the shell parsing below
    // leaves one.
    gchar* raw = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
    std::string exec;
    for (const char* c = raw; c && *c; ++c) {
      if (*c != '%') {
        exec += *c;
      } else if (c[1] == '%') {
        // The pair stands for one literal percent sign, and the extra step skips its second half:
        // `100%%/%%u` becomes `100%/%u`.
        exec += '%';
        ++c;
      } else {
        // A visible marker makes the comparison with the expected path fail, where dropping the
        // character could hide the fault.
        exec += "<field code>";
      }
    }
    gchar** parsed = nullptr;
    // Last layer: splits the value into arguments and removes the quotes. On a parse error parsed
    // stays null and argv empty, which matches no expected command; g_strfreev and g_free both
    // accept null.
    if (raw && g_shell_parse_argv(exec.c_str(), nullptr, &parsed, nullptr))
      for (gchar** a = parsed; *a; ++a) argv.emplace_back(*a);
    g_strfreev(parsed);
    g_free(raw);
  }
  g_key_file_free(file);
  return argv;
}

// Returns zero only when the tool ran and accepted the file. A missing tool makes the shell exit
// non-zero, so the test fails and is not skipped. The tool's output goes to stderr.
int validate(const fs::path& p) {
  const std::string cmd = "desktop-file-validate '" + p.string() + "' >&2";
  return std::system(cmd.c_str());
}

TEST(autostart, exec_line_reads_back_as_the_path_and_validates) {
  TempDir dir;
  // One path for each kind of trouble: a space, both quote characters, shell expansion, a
  // backslash, percent signs, the other reserved characters and non-ASCII letters.
  const std::string paths[] = {
      "/usr/bin/halvane",
      "/home/ann/My Apps/bin/halvane",
      "/opt/it's \"here\"/bin/halvane",
      "/opt/$HOME/`id`/bin/halvane",
      "/opt/back\\slash/bin/halvane",
      "/opt/100%/%u/bin/halvane",
      "/opt/a;b&c|d<e>f(g)h*i?j#k~l/bin/halvane",
      "/opt/Привет/bin/halvane",
  };
  int n = 0;
  for (const auto& path : paths) {
    auto entry = autostart_entry(fields, path);
    ASSERT_TRUE(entry) << path << ": " << entry.error_text();
    EXPECT_EQ(command_of(*entry), (std::vector<std::string>{path, "--hidden"})) << *entry;
    // The file is numbered and not named after the path under test, whose slashes and quotes would
    // break the file name or the validator's command line.
    const auto file = dir.path / ("entry-" + std::to_string(n++) + ".desktop");
    write(file, *entry);
    EXPECT_EQ(validate(file), 0) << *entry;
  }
  // A path with nothing to escape comes back without added quotes.
  EXPECT_EQ(*exec_argument("/usr/bin/halvane"), "/usr/bin/halvane");
}

TEST(autostart, exec_argument_refuses_what_an_entry_cannot_hold) {
  // The empty path counts as not absolute. The bytes 0xff and 0xfe occur in no valid UTF-8 text.
  const std::pair<std::string, std::string> cases[] = {
      {"halvane", "not an absolute path"},
      {"", "not an absolute path"},
      {"/opt/new\nline/halvane", "a control character in the path"},
      {"/opt/tab\there/halvane", "a control character in the path"},
      {"/opt/\xff\xfe/halvane", "the path is not UTF-8"},
  };
  for (const auto& [path, why] : cases) {
    auto r = exec_argument(path);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error_text(), "cannot start at login from `" + path + "`: " + why);
  }
}

TEST(autostart, entry_path_follows_xdg_config_home) {
  struct Case {
    const char* xdg;   // nullptr: unset
    const char* home;  // nullptr: unset
    const char* want;  // nullptr: none
  };
  // XDG_CONFIG_HOME counts only when it is absolute; empty or relative is treated like unset and
  // falls back to `.config` under HOME. Without an absolute HOME there is no path at all.
  const Case cases[] = {
      {"/cfg", "/home/ann", "/cfg/autostart/org.halvane.halvane.desktop"},
      {nullptr, "/home/ann", "/home/ann/.config/autostart/org.halvane.halvane.desktop"},
      {"", "/home/ann", "/home/ann/.config/autostart/org.halvane.halvane.desktop"},
      {"relative/cfg", "/home/ann", "/home/ann/.config/autostart/org.halvane.halvane.desktop"},
      {nullptr, nullptr, nullptr},
      {nullptr, "not/absolute", nullptr},
  };
  for (const auto& c : cases) {
    test::ScopedEnv env;
    // Both variables are set or unset for every row, so the outcome does not depend on the
    // environment the tests run in.
    c.xdg ? env.set("XDG_CONFIG_HOME", c.xdg) : env.unset("XDG_CONFIG_HOME");
    c.home ? env.set("HOME", c.home) : env.unset("HOME");
    const auto got = autostart_entry_path("org.halvane.halvane");
    EXPECT_EQ(got ? got->string() : "none", c.want ? c.want : "none") << (c.xdg ? c.xdg : "-");
  }
}

TEST(autostart, launcher_is_the_prefix_link_only_when_it_leads_to_the_program) {
  TempDir dir;
  const auto prefix = dir.path / "prefix";
  const auto exe = prefix / "lib/halvane/bin/halvane";
  fs::create_directories(exe.parent_path());
  fs::create_directories(prefix / "bin");
  write(exe, "program");
  EXPECT_EQ(launcher_for(exe), exe) << "no link yet";
  // A relative target is resolved from the link's own folder:
  // `prefix/bin/../lib/halvane/bin/halvane` is exe.
  fs::create_symlink("../lib/halvane/bin/halvane", prefix / "bin/halvane");
  EXPECT_EQ(launcher_for(exe), prefix / "bin/halvane");

  // A link that leads elsewhere, and a program outside the install layout, keep the program.
  const auto other = dir.path / "other/lib/halvane/bin/halvane";
  fs::create_directories(other.parent_path());
  fs::create_directories(dir.path / "other/bin");
  write(other, "another program");
  // A regular file under the launcher's name shows that its mere existence is not enough.
  write(dir.path / "other/bin/halvane", "not the program");
  EXPECT_EQ(launcher_for(other), other);
  const auto build = dir.path / "build/src/halvane";
  fs::create_directories(build.parent_path());
  write(build, "program");
  EXPECT_EQ(launcher_for(build), build);
}

TEST(autostart, write_replaces_whole_and_remove_is_idempotent) {
  TempDir dir;
  const auto entry = dir.path / "config/autostart/org.halvane.halvane.desktop";
  EXPECT_FALSE(autostart_enabled(entry));
  // Neither `config` nor `autostart` exists yet, so the write has to create both.
  ASSERT_TRUE(write_autostart_entry(entry, *autostart_entry(fields, "/usr/bin/halvane")));
  EXPECT_TRUE(autostart_enabled(entry));
  struct stat st;
  ASSERT_EQ(::stat(entry.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: the owner may write, everybody
  // may read.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_TRUE(write_autostart_entry(entry, *autostart_entry(fields, "/opt/halvane/bin/halvane")));
  EXPECT_EQ(command_of(read(entry)), (std::vector<std::string>{"/opt/halvane/bin/halvane", "--hidden"}));
  // Nothing but the entry is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(entry.parent_path()), fs::directory_iterator{}), 1);

  EXPECT_TRUE(remove_autostart_entry(entry));
  EXPECT_FALSE(fs::exists(entry));
  // The entry is already gone, and removing it again still counts as success.
  EXPECT_TRUE(remove_autostart_entry(entry));

  // A folder that cannot be made names the entry and the step.
  write(dir.path / "file", "x");
  // `file` is a regular file, so no folder can be made below it, whatever rights the tests run
  // with.
  const auto blocked = dir.path / "file/autostart/org.halvane.halvane.desktop";
  auto r = write_autostart_entry(blocked, "x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(
      r.error_text().starts_with("cannot write the autostart entry `" + blocked.string() + "`: create the folder: "))
      << r.error_text();
}

TEST(autostart, enabled_reads_the_desktop_switching_it_off) {
  TempDir dir;
  const auto entry = dir.path / "e.desktop";
  const std::pair<std::string, bool> cases[] = {
      {"[Desktop Entry]\nType=Application\nExec=/usr/bin/halvane --hidden\n", true},
      {"[Desktop Entry]\nExec=/usr/bin/halvane --hidden\nHidden=true\n", false},
      {"[Desktop Entry]\nExec=/usr/bin/halvane\nX-GNOME-Autostart-enabled=false\n", false},
      // Only the main group counts.
      {"[Desktop Entry]\nExec=/usr/bin/halvane\n[Desktop Action x]\nHidden=true\n", true},
      // As the desktop reads the keys: spaces around `=`, and a value that is no boolean.
      {"[Desktop Entry]\nExec=/usr/bin/halvane\nHidden = true\n", false},
      {"[Desktop Entry]\nExec=/usr/bin/halvane\nHidden=yes\n", true},
      // What no desktop starts.
      {"[Desktop Action x]\nExec=/usr/bin/halvane\n", false},
      {"Exec=/usr/bin/halvane\n", false},
  };
  for (const auto& [text, want] : cases) {
    write(entry, text);
    EXPECT_EQ(autostart_enabled(entry), want) << text;
  }
  // A link, a folder, or a FIFO in its place is not an entry (and does not block the read).
  write(dir.path / "elsewhere.desktop", cases[0].first);
  fs::remove(entry);
  fs::create_symlink(dir.path / "elsewhere.desktop", entry);
  EXPECT_FALSE(autostart_enabled(entry));
  fs::remove(entry);
  fs::create_directory(entry);
  EXPECT_FALSE(autostart_enabled(entry));
  fs::remove(entry);
  ASSERT_EQ(::mkfifo(entry.c_str(), 0600), 0);
  EXPECT_FALSE(autostart_enabled(entry));
}

TEST(start_options, flags) {
  // Each row pairs the arguments with the expected hidden flag and the arguments left over, in
  // their order. The match is exact: `--Hidden` and `-hidden` are both unknown.
  const std::pair<std::vector<std::string_view>, std::pair<bool, std::vector<std::string>>> cases[] = {
      {{}, {false, {}}},
      {{"--hidden"}, {true, {}}},
      {{"--automation", "--hidden", "x"}, {true, {"--automation", "x"}}},
      {{"--Hidden", "-hidden"}, {false, {"--Hidden", "-hidden"}}},
  };
  for (const auto& [args, want] : cases) {
    std::vector<std::string> unknown;
    EXPECT_EQ(parse_start_options(args, unknown).hidden, want.first);
    EXPECT_EQ(unknown, want.second);
  }
}

}  // namespace
}  // namespace halvane::app
