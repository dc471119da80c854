/*
 * Switches start at login on and off by writing, reading and removing one desktop entry in the
 * user's autostart folder. autostart_entry_path() picks the file, launcher_for() the program, and
 * exec_argument() escapes that program for the text autostart_entry() builds, which
 * write_autostart_entry() puts in place. The file is the only state, read afresh by
 * autostart_enabled(). The flag written into the Exec line is the one parse_start_options()
 * recognises.
 */
#include "app/autostart.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/file.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"

namespace halvane::app {
namespace fs = std::filesystem;

namespace {

// The characters that make an Exec argument need quotes.
constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
// Entries larger than this are not ours to read.
constexpr std::uintmax_t entry_limit = 64 * 1024;

std::string system_error() { return std::strerror(errno); }

// The step as an entry's write error names it.
std::string_view step_text(ReplaceFailure::Step step) {
  using Step = ReplaceFailure::Step;
  // write_autostart_entry() counts a failed folder sync as success, so the text for that step does
  // not show up in its errors.
  switch (step) {
    case Step::make_folder:
      return "create the folder";
    case Step::create:
      return "create";
    case Step::write:
      return "write";
    case Step::close:
      return "close";
    case Step::rename:
      return "rename";
    case Step::sync_folder:
      break;
  }
  return "sync the folder";
}

}  // namespace

// Flags must match exactly, and repeating one changes nothing. Unknown arguments are appended to
// what the caller's list already holds.
StartOptions parse_start_options(const std::vector<std::string_view>& args, std::vector<std::string>& unknown) {
  StartOptions options;
  for (auto arg : args) {
    if (arg == hidden_flag)
      options.hidden = true;
    else
      unknown.emplace_back(arg);
  }
  return options;
}

std::optional<fs::path> autostart_entry_path(std::string_view identifier) {
  fs::path base;
  // An empty variable fails the slash test like a relative one, and the choice falls through to
  // HOME, which must be absolute too.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home == '/') {
    base = fs::path(home) / ".config";
  } else {
    return std::nullopt;
  }
  return base / "autostart" / (std::string(identifier) + ".desktop");
}

fs::path launcher_for(const fs::path& exe) {
  // For /opt/lib/halvane/bin/halvane the tree is /opt/lib/halvane and the link tried is
  // /opt/bin/halvane. Any other layout returns the executable unchanged.
  const fs::path tree = exe.parent_path().parent_path();  // PREFIX/lib/halvane
  if (exe.filename() != "halvane" || tree.filename() != "halvane" || tree.parent_path().filename() != "lib") return exe;
  const fs::path link = tree.parent_path().parent_path() / "bin" / "halvane";
  std::error_code ec;
  // Compares the files the two paths lead to, not their names. A missing link sets the error code
  // and so falls back to the executable.
  return fs::equivalent(link, exe, ec) && !ec ? link : exe;
}

result<std::string> exec_argument(std::string_view path) {
  const auto refused = [&](std::string_view why) {
    return fail("cannot start at login from `" + std::string(path) + "`: " + std::string(why));
  };
  if (path.empty() || path.front() != '/') return refused("not an absolute path");
  // A newline would end the Exec line and let the rest of the path be read as another key. The
  // cast keeps bytes from 0x80 up, which are negative where char is signed, from counting as
  // control characters.
  for (char c : path)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return refused("a control character in the path");
  if (!utf8::valid({reinterpret_cast<const std::uint8_t*>(path.data()), path.size()}))
    return refused("the path is not UTF-8");

  // A percent sign alone does not call for quotes; it is doubled with or without them.
  const bool quote = path.find_first_of(reserved) != std::string_view::npos;
  std::string out;
  if (quote) out += '"';
  for (char c : path) {
    // Inside quotes ", `, $ and \ take a backslash; the string escapes of the
    // file then double every backslash, so a literal \ is written as \\\\.
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += "\\\\";
    // The path /a$b is written as "/a\\$b": reading the value leaves \$, and unquoting the
    // argument leaves $. A backslash passes both this test and the one above, which makes four.
    if (c == '\\')
      out += "\\\\";
    else if (c == '%')
      out += "%%";  // field codes start with %
    else
      out += c;
  }
  if (quote) out += '"';
  return out;
}

result<std::string> autostart_entry(const EntryFields& fields, const fs::path& program) {
  // Only the program is escaped and can be refused. Name, comment and icon go in as given, so the
  // caller supplies them in the form the file needs.
  auto exec = exec_argument(program.native());
  if (!exec) return std::move(exec).take_error();
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=" +
         fields.name +
         "\n"
         "Comment=" +
         fields.comment +
         "\n"
         "Exec=" +
         *exec + " " + std::string(hidden_flag) +
         "\n"
         "Icon=" +
         fields.icon +
         "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

bool autostart_enabled(const fs::path& entry) {
  // Only a regular file of a sane size: not a FIFO, not a device behind a link.
  UniqueFd fd(::open(entry.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uintmax_t>(st.st_size) > entry_limit)
    return false;
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  // An interrupted read is tried again; at the end of the file or on an error, the part read so
  // far is what gets examined.
  while (got < text.size()) {
    ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  bool in_entry = false;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    start = end + 1;
    // The switches count only inside the [Desktop Entry] group; another group header turns the
    // matching off until that group comes again.
    if (line.starts_with('[')) {
      in_entry = line == "[Desktop Entry]";
    } else if (in_entry && (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false")) {
      return false;
    }
  }
  // An entry with neither switch counts as on.
  return true;
}

result<void> write_autostart_entry(const fs::path& entry, std::string_view text) {
  using Step = ReplaceFailure::Step;
  auto failed = replace_file(entry, text, 0644);
  // The entry is in place once renamed; its folder's sync is best effort.
  if (!failed || failed->step == Step::sync_folder) return success();
  return fail("cannot write the autostart entry `" + entry.string() + "`: " + std::string(step_text(failed->step)) +
              ": " + failed->why);
}

result<void> remove_autostart_entry(const fs::path& entry) {
  // The folder is synced even when the entry was already gone.
  if (::unlink(entry.c_str()) != 0 && errno != ENOENT)
    return fail("cannot remove the autostart entry `" + entry.string() + "`: " + system_error());
  sync_directory(entry.parent_path());
  return success();
}

}  // namespace halvane::app
