// KDE Plasma's proxy settings: the [Proxy Settings] group of kioslaverc,
// changed with KDE's own config tools so that KConfig writes the file.
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "bypass/system_proxy/desktop.hpp"

namespace halvane::system_proxy {

namespace {

constexpr std::string_view config_file = "kioslaverc";
constexpr std::string_view group = "Proxy Settings";
// ProxyType first: on the way back the desktop turns away from us before the
// addresses change; on the way there it is written last (point_at).
constexpr std::string_view keys[] = {"ProxyType", "socksProxy", "httpProxy", "httpsProxy", "ftpProxy"};

std::string trim_newline(std::string s) {
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

std::string trimmed(std::string_view s) {
  constexpr std::string_view ws = " \t\n\v\f\r";
  auto first = s.find_first_not_of(ws);
  if (first == std::string_view::npos) return {};
  return std::string(s.substr(first, s.find_last_not_of(ws) - first + 1));
}

class Kde final : public Desktop {
 public:
  Kde(std::string write_tool, std::string read_tool) : write_(std::move(write_tool)), read_(std::move(read_tool)) {}
  Kind kind() const override { return Kind::kde; }

  result<bool> read_missing(SavedProxy& saved) override {
    if (saved.kde) return false;
    KdeEntries entries;
    for (auto key : keys) {
      auto value = read(key);
      if (!value) return std::move(value).take_error();
      entries[std::string(key)] = std::move(*value);
    }
    saved.kde = std::move(entries);
    return true;
  }

  // The per-scheme entries cleared, so every scheme goes through SOCKS, in
  // the form KDE's settings module writes: "socks://HOST PORT".
  result<void> point_at(std::uint16_t port) override {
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

  // An entry that was absent is deleted again.
  result<void> put_back(const SavedProxy& saved) override {
    if (!saved.kde) return success();
    std::optional<result<void>> first_failure;
    for (auto key : keys) {
      auto found = saved.kde->find(std::string(key));
      if (found == saved.kde->end()) continue;
      auto r = write(key, found->second);
      if (!r && !first_failure) first_failure = std::move(r);
    }
    tell_running_apps();
    if (first_failure) return std::move(*first_failure);
    return success();
  }

 private:
  std::string step(const ToolRuns& tool, std::string_view key) const {
    return tool.program() + " " + std::string(config_file) + " [" + std::string(group) + "] " + std::string(key);
  }

  std::vector<std::string> argv(const ToolRuns& tool, std::string_view key) const {
    return {tool.program(),     "--file", std::string(config_file), "--group",
            std::string(group), "--key",  std::string(key)};
  }

  // The tool prints its --default for an absent entry: asked with two
  // different defaults, only an absent entry prints each of them back.
  result<std::optional<std::string>> read(std::string_view key) {
    std::string first;
    for (std::string_view fallback : {"\x01halvane-absent-1", "\x01halvane-absent-2"}) {
      auto args = argv(read_, key);
      args.push_back("--default=" + std::string(fallback));
      auto ran = read_.run(step(read_, key), std::move(args));
      if (!ran) return std::move(ran).take_error();
      if (!ran->success) return fail(step(read_, key) + " failed: " + trimmed(ran->err));
      auto value = trim_newline(std::move(ran->out));
      if (value != fallback) return std::optional<std::string>(std::move(value));
    }
    return std::optional<std::string>();
  }

  result<void> write(std::string_view key, const std::optional<std::string>& value) {
    auto args = argv(write_, key);
    if (value) {
      args.push_back("--");  // a value may start with a dash
      args.push_back(*value);
    } else {
      args.push_back("--delete");
    }
    const std::string shown = value ? " " + *value : " --delete";
    auto ran = write_.run(step(write_, key), std::move(args));
    if (!ran) return std::move(ran).take_error();
    if (!ran->success) return fail(step(write_, key) + shown + " failed: " + trimmed(ran->err));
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

  ToolRuns write_;
  ToolRuns read_;
};

}  // namespace

std::unique_ptr<Desktop> kde_desktop(std::string write_tool, std::string read_tool) {
  return std::make_unique<Kde>(std::move(write_tool), std::move(read_tool));
}

}  // namespace halvane::system_proxy
