#include "bypass/system_proxy/kde.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/file.hpp"
#include "base/unique_fd.hpp"
#include "base/xdg.hpp"
#include "bypass/system_proxy/kconfig_text.hpp"

namespace halvane::system_proxy {

namespace {

constexpr std::string_view config_file = "kioslaverc";
constexpr std::string_view group = "Proxy Settings";
// ProxyType first: on the way back the desktop turns away from us before the
// addresses change; on the way there it is written last (point_at).
constexpr std::string_view keys[] = {"ProxyType", "socksProxy", "httpProxy", "httpsProxy", "ftpProxy"};
constexpr std::string_view no_home_text = "KDE Plasma: kioslaverc not found: neither XDG_CONFIG_HOME nor HOME is set";

std::string trimmed(std::string_view s) {
  constexpr std::string_view ws = " \t\n\v\f\r";
  auto first = s.find_first_not_of(ws);
  if (first == std::string_view::npos) return {};
  return std::string(s.substr(first, s.find_last_not_of(ws) - first + 1));
}

// Where KConfig keeps the user's own kioslaverc; none without a home. A link
// there is the user's (a dotfiles folder): the file it leads to is read and
// written, and the link stays, as KConfig does.
std::optional<std::filesystem::path> user_file() {
  auto base = xdg_config_home();
  if (!base) return std::nullopt;
  auto path = *base / config_file;
  std::error_code ec;
  if (std::filesystem::is_symlink(path, ec)) path = std::filesystem::weakly_canonical(path, ec);
  return path;
}

std::string os_text(int err) { return std::system_category().message(err); }

// The whole file; empty when there is none.
result<std::string> read_text(const std::filesystem::path& path) {
  auto text = read_small_file(path, 16 * 1024 * 1024);
  if (!text) return std::move(text).take_error();
  return std::move(*text).value_or(std::string());
}

// The lock KConfig takes while it writes a file (Qt's lock file: created
// exclusively and held with flock while in use; one nobody holds is stale).
class KconfigLock {
 public:
  static result<KconfigLock> take(const std::filesystem::path& file) {
    const auto path = file.string() + ".lock";
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (;;) {
      UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
      if (fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
        char host[256] = {};
        ::gethostname(host, sizeof host - 1);
        (void)write_all(fd.get(), std::to_string(::getpid()) + "\nhalvane\n" + host + "\n");
        return KconfigLock(path, std::move(fd));
      }
      if (!fd && errno != EEXIST) return fail("could not lock " + file.string() + ": " + os_text(errno));
      if (!fd) {
        // Stale once nobody has held it for a while (a new one is flocked
        // right after it is made): left by a writer that died.
        UniqueFd held(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat st;
        if (held && ::flock(held.get(), LOCK_EX | LOCK_NB) == 0 && ::fstat(held.get(), &st) == 0 &&
            std::chrono::system_clock::now() - std::chrono::system_clock::from_time_t(st.st_mtime) >
                std::chrono::seconds(1)) {
          ::unlink(path.c_str());
          continue;
        }
      }
      if (std::chrono::steady_clock::now() >= until)
        return fail("could not lock " + file.string() + ": another program is writing it");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  KconfigLock(KconfigLock&&) noexcept = default;
  KconfigLock& operator=(KconfigLock&&) = delete;
  ~KconfigLock() {
    if (fd_) ::unlink(path_.c_str());
  }

 private:
  KconfigLock(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::string path_;
  UniqueFd fd_;
};

class Kde final : public Desktop {
 public:
  explicit Kde(std::optional<std::string> write_tool) {
    if (write_tool) write_.emplace(std::move(*write_tool));
  }
  Kind kind() const override { return Kind::kde; }

  result<bool> read_missing(SavedProxy& saved) override {
    if (saved.kde) return false;
    auto path = user_file();
    if (!path) return fail(std::string(no_home_text));
    auto text = read_text(*path);
    if (!text) return std::move(text).take_error();
    saved.kde = group_lines(*text, group, keys);
    return true;
  }

  // The per-scheme entries cleared, so every scheme goes through SOCKS, in
  // the form KDE's settings module writes: "socks://HOST PORT".
  result<void> point_at(std::uint16_t port) override {
    if (!write_) return fail(std::string(kde_tools_missing_text));
    const std::pair<std::string_view, std::string> writes[] = {
        {"socksProxy", "socks://127.0.0.1 " + std::to_string(port)},
        {"httpProxy", ""},
        {"httpsProxy", ""},
        {"ftpProxy", ""},
        {"ProxyType", "1"}};
    for (const auto& [key, value] : writes)
      if (auto r = write(key, value); !r) return r;
    tell_running_apps();
    return success();
  }

  // The user's own lines go back exactly as they were, and entries the file
  // did not hold are removed from it again: written by KDE's tool, an
  // inherited value would become the user's own, an `[$e]` entry its
  // expansion, and a deletion a `[$d]` that hides the system's value.
  result<void> put_back(const SavedProxy& saved) override {
    if (!saved.kde) return success();
    auto path = user_file();
    if (!path) return fail(std::string(no_home_text));
    auto lock = KconfigLock::take(*path);
    if (!lock) return std::move(lock).take_error();
    auto text = read_text(*path);
    if (!text) return std::move(text).take_error();
    const auto back = with_group_lines(*text, group, *saved.kde);
    if (back != *text) {
      struct stat st;
      const mode_t mode = ::stat(path->c_str(), &st) == 0 ? (st.st_mode & 07777) : 0600;
      if (auto failed = replace_file(*path, back, mode)) {
        if (failed->step != ReplaceFailure::Step::sync_folder)
          return fail("could not write " + path->string() + ": " + failed->why);
      }
    }
    tell_running_apps();
    return success();
  }

 private:
  std::string step(std::string_view key) const {
    return write_->program() + " " + std::string(config_file) + " [" + std::string(group) + "] " + std::string(key);
  }

  result<void> write(std::string_view key, const std::string& value) {
    std::vector<std::string> args = {write_->program(),
                                     "--file",
                                     std::string(config_file),
                                     "--group",
                                     std::string(group),
                                     "--key",
                                     std::string(key),
                                     "--",  // a value may start with a dash
                                     value};
    auto ran = write_->run(step(key), std::move(args));
    if (!ran) return std::move(ran).take_error();
    if (!ran->success) return fail(step(key) + " " + value + " failed: " + trimmed(ran->err));
    return success();
  }

  // What KDE's settings module sends after a change, so running KDE apps
  // read the file again. Best effort, and only on a session bus that exists:
  // without one, dbus-send could try to start a bus of its own.
  void tell_running_apps() {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!bus || !*bus) return;
    ToolRuns dbus_send("dbus-send");
    (void)dbus_send.run("dbus-send", {"dbus-send", "--session", "--type=signal", "/KIO/Scheduler",
                                      "org.kde.KIO.Scheduler.reparseSlaveConfiguration", "string:"});
  }

  std::optional<ToolRuns> write_;
};

}  // namespace

std::unique_ptr<Desktop> kde_desktop(std::optional<std::string> write_tool) {
  return std::make_unique<Kde>(std::move(write_tool));
}

}  // namespace halvane::system_proxy
