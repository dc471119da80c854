#include "bypass/system_proxy/gnome.hpp"

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bypass/system_proxy/gvariant_text.hpp"

namespace halvane::system_proxy {

namespace {

// gsettings for one apply or restore.
struct Tool {
  // The timeout memory lives as long as this object, so the calls of one Tool share it.
  ToolRuns runs{"gsettings"};

  result<ChildOutput> run(const std::string& step, std::vector<std::string> argv) {
    return runs.run(step, std::move(argv));
  }

  result<std::string> get(std::string_view schema, std::string_view key) {
    const std::string step = "gsettings get " + std::string(schema) + " " + std::string(key);
    auto ran = run(step, {"gsettings", "get", std::string(schema), std::string(key)});
    if (!ran) return std::move(ran).take_error();
    // The outer result covers a tool that could not be run or hit a limit; this line covers one
    // that ran and exited with an error, whose stderr becomes the message.
    if (!ran->success) return fail(step + " failed: " + std::string(trim_space(ran->err)));
    return decode_printed(ran->out);
  }

  result<void> set(std::string_view schema, std::string_view key, std::string_view value) {
    const std::string step = "gsettings set " + std::string(schema) + " " + std::string(key);
    // The value is a single argument with no shell in between, so the quotes in a value such as ''
    // reach gsettings, which parses them itself.
    auto ran = run(step, {"gsettings", "set", std::string(schema), std::string(key), std::string(value)});
    if (!ran) return std::move(ran).take_error();
    if (!ran->success) return fail(step + " " + std::string(value) + " failed: " + std::string(trim_space(ran->err)));
    return success();
  }

  result<SavedProxy> read_current() {
    auto mode = get(proxy_schema, "mode");
    if (!mode) return std::move(mode).take_error();
    auto host = get(socks_schema, "host");
    if (!host) return std::move(host).take_error();
    auto port = get(socks_schema, "port");
    if (!port) return std::move(port).take_error();
    // Host and mode are kept as read, while a port that does not parse is stored as 0.
    return SavedProxy{std::move(*mode), std::move(*host), parse_port(*port).value_or(0)};
  }
};

// The per-scheme proxies, in SavedProxy's order.
constexpr std::string_view scheme_schemas[] = {"org.gnome.system.proxy.http", "org.gnome.system.proxy.https",
                                               "org.gnome.system.proxy.ftp"};

// One key as the tool sets it; `value` already in the tool's text form.
struct Write {
  std::string_view schema;
  std::string_view key;
  std::string value;
};

// Saves, changes and restores the GNOME keys through one Tool, so a timeout in one method makes
// later calls on the same object fail at once. An empty mode in SavedProxy stands for "not
// captured yet" throughout.
class Gnome final : public Desktop {
 public:
  Kind kind() const override { return Kind::gnome; }
  result<bool> read_missing(SavedProxy& saved) override {
    bool added = false;
    if (saved.mode.empty()) {
      auto current = tool_.read_current();
      if (!current) return std::move(current).take_error();
      saved.mode = std::move(current->mode);
      saved.socks_host = std::move(current->socks_host);
      saved.socks_port = current->socks_port;
      added = true;
    }
    if (!saved.schemes) {
      // Filled locally and handed over only after all six reads succeed, so `saved` never holds a
      // half-read set. The mode and SOCKS values stored above remain even when a read here fails.
      std::array<SchemeProxy, 3> schemes;
      for (std::size_t i = 0; i < schemes.size(); ++i) {
        auto host = tool_.get(scheme_schemas[i], "host");
        if (!host) return std::move(host).take_error();
        auto port = tool_.get(scheme_schemas[i], "port");
        if (!port) return std::move(port).take_error();
        schemes[i] = {std::move(*host), parse_port(*port).value_or(0)};
      }
      saved.schemes = std::move(schemes);
      added = true;
    }
    return added;
  }

  // The per-scheme hosts go empty, or GNOME's resolver would send those
  // schemes to them instead of to the SOCKS entry. Mode last: the desktop
  // turns to manual only once everything points at us.
  result<void> point_at(std::uint16_t port) override {
    // Port 18080 gives nine writes: the SOCKS host and port, an empty host and port 0 for each of
    // three schemes, then the mode. Stopping at the first failure means the mode is written only
    // if the eight before it succeeded.
    std::vector<Write> writes = {{socks_schema, "host", "127.0.0.1"}, {socks_schema, "port", std::to_string(port)}};
    for (auto schema : scheme_schemas) {
      writes.push_back({schema, "host", "''"});
      writes.push_back({schema, "port", "0"});
    }
    writes.push_back({proxy_schema, "mode", "manual"});
    for (const auto& w : writes)
      if (auto r = tool_.set(w.schema, w.key, w.value); !r) return r;
    return success();
  }

  // Mode first, so a saved "none" turns the proxy off before the rest changes back.
  result<void> put_back(const SavedProxy& saved) override {
    // Nothing was captured, so there is nothing to write back and this counts as success.
    if (saved.mode.empty()) return success();
    // Saved strings are turned back into the tool's quoted text form, since they were decoded when
    // read; port numbers need no quoting.
    std::vector<Write> writes = {{proxy_schema, "mode", gvariant_text(saved.mode)},
                                 {socks_schema, "host", gvariant_text(saved.socks_host)},
                                 {socks_schema, "port", std::to_string(saved.socks_port)}};
    // A saved copy without this part leaves the per-scheme keys as they are, because their earlier
    // values are unknown.
    if (saved.schemes) {
      for (std::size_t i = 0; i < saved.schemes->size(); ++i) {
        writes.push_back({scheme_schemas[i], "host", gvariant_text((*saved.schemes)[i].host)});
        writes.push_back({scheme_schemas[i], "port", std::to_string((*saved.schemes)[i].port)});
      }
    }
    // Only the first failure is kept while the loop carries on, so one bad key does not leave the
    // others unrestored. After a timeout the remaining calls fail immediately, and the first error
    // still names the step that hung.
    std::optional<result<void>> first_failure;
    for (const auto& w : writes)
      if (auto r = tool_.set(w.schema, w.key, w.value); !r && !first_failure) first_failure = std::move(r);
    if (first_failure) return std::move(*first_failure);
    return success();
  }

 private:
  Tool tool_;
};

}  // namespace

std::unique_ptr<Desktop> gnome_desktop() { return std::make_unique<Gnome>(); }

// Each free function builds a fresh Tool, so a timeout in one call does not affect the next.
result<std::string> gsettings_get(std::string_view schema, std::string_view key) { return Tool{}.get(schema, key); }

result<void> gsettings_set(std::string_view schema, std::string_view key, std::string_view value) {
  return Tool{}.set(schema, key, value);
}

// Tells only that the tool is on PATH, not that the proxy schemas are installed; a missing schema
// shows up later as a failed get or set.
bool supported() { return on_path("gsettings"); }

result<SavedProxy> read_current() { return Tool{}.read_current(); }

}  // namespace halvane::system_proxy
