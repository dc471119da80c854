#include "app/autostart.hpp"

#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/file.hpp"
#include "base/utf8.hpp"
#include "base/xdg.hpp"

namespace halvane::app {
namespace fs = std::filesystem;

namespace {

// The characters that make an Exec argument need quotes.
constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
// Entries larger than this are not ours to read.
constexpr std::uintmax_t entry_limit = 64 * 1024;

std::string system_error() { return std::strerror(errno); }

struct KeyFileFree {
  void operator()(GKeyFile* f) const { g_key_file_free(f); }
};
using key_file_ptr = std::unique_ptr<GKeyFile, KeyFileFree>;

constexpr const char* entry_group = G_KEY_FILE_DESKTOP_GROUP;

// False also for a key that is missing or not a boolean.
bool boolean_is(GKeyFile* file, const char* key, bool value) {
  GError* error = nullptr;
  const bool got = g_key_file_get_boolean(file, entry_group, key, &error);
  if (error) {
    g_error_free(error);
    return false;
  }
  return got == value;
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
  auto base = xdg_config_home();
  if (!base) return std::nullopt;
  return *base / "autostart" / (std::string(identifier) + ".desktop");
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
  for (char c : path)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return refused("a control character in the path");
  if (!utf8::valid({reinterpret_cast<const std::uint8_t*>(path.data()), path.size()}))
    return refused("the path is not UTF-8");

  const bool quote = path.find_first_of(reserved) != std::string_view::npos;
  std::string out;
  if (quote) out += '"';
  for (char c : path) {
    // Inside quotes ", `, $ and \ take a backslash (the key file's string
    // escapes then double every backslash).
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    if (c == '%')
      out += "%%";  // field codes start with %
    else
      out += c;
  }
  if (quote) out += '"';
  return out;
}

result<std::string> autostart_entry(const EntryFields& fields, const fs::path& program) {
  auto exec = exec_argument(program.native());
  if (!exec) return std::move(exec).take_error();
  key_file_ptr file(g_key_file_new());
  const auto set = [&](const char* key, const std::string& value) {
    g_key_file_set_string(file.get(), entry_group, key, value.c_str());
  };
  set("Type", "Application");
  set("Name", fields.name);
  set("Comment", fields.comment);
  set("Exec", *exec + " " + std::string(hidden_flag));
  set("Icon", fields.icon);
  g_key_file_set_boolean(file.get(), entry_group, "Terminal", false);
  g_key_file_set_boolean(file.get(), entry_group, "X-GNOME-Autostart-enabled", true);
  gsize size = 0;
  gchar* data = g_key_file_to_data(file.get(), &size, nullptr);
  std::string text(data, size);
  g_free(data);
  return text;
}

bool autostart_enabled(const fs::path& entry) {
  auto text = read_small_file(entry, entry_limit);
  if (!text || !*text) return false;
  key_file_ptr file(g_key_file_new());
  // Text the desktop cannot read as an entry starts nothing.
  if (!g_key_file_load_from_data(file.get(), (*text)->data(), (*text)->size(), G_KEY_FILE_NONE, nullptr) ||
      !g_key_file_has_group(file.get(), entry_group))
    return false;
  return !boolean_is(file.get(), "Hidden", true) && !boolean_is(file.get(), "X-GNOME-Autostart-enabled", false);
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
