#include "bypass/system_proxy/settings.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "bypass/system_proxy/desktop.hpp"
#include "bypass/system_proxy/gnome.hpp"
#include "bypass/system_proxy/kde.hpp"

namespace halvane::system_proxy {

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

// KDE's desktop with the newer tool when it is there, else the older one.
result<std::unique_ptr<Desktop>> kde_with_tool() {
  for (const char* tool : {"kwriteconfig6", "kwriteconfig5"})
    if (on_path(tool)) return kde_desktop(std::string(tool));
  return fail(std::string(kde_tools_missing_text));
}

// The desktops of this session, from XDG_CURRENT_DESKTOP and the tools found:
// KDE's (when the session is KDE) and GNOME's (when gsettings is present).
// Fails, naming the desktop and the missing tool, when one is needed and absent.
result<std::vector<std::unique_ptr<Desktop>>> session_desktops() {
  std::vector<std::unique_ptr<Desktop>> out;
  if (session_is_kde()) {
    auto kde = kde_with_tool();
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

// Whether `saved` holds keys of that desktop.
bool has_keys_of(Desktop::Kind kind, const SavedProxy& saved) {
  return kind == Desktop::Kind::kde ? saved.kde.has_value() : !saved.mode.empty();
}

// Every desktop `saved` has keys for, whatever the session is now (the copy
// may be left by another session): those in `desktops` keep their tool's
// state, the others are added. Each is tried, so one that refuses does not
// strand the others; the file goes only once all of them are back. The first
// failure is returned.
result<void> put_back_all(std::vector<std::unique_ptr<Desktop>>& desktops, const SavedProxy& saved) {
  std::optional<result<void>> first_failure;
  for (auto kind : {Desktop::Kind::kde, Desktop::Kind::gnome}) {
    if (!has_keys_of(kind, saved)) continue;
    auto it = std::find_if(desktops.begin(), desktops.end(), [kind](const auto& d) { return d->kind() == kind; });
    if (it == desktops.end()) {
      // KDE's copy goes back without KDE's tool.
      desktops.push_back(kind == Desktop::Kind::kde ? kde_desktop(std::nullopt) : gnome_desktop());
      it = desktops.end() - 1;
    }
    if (auto r = (*it)->put_back(saved); !r && !first_failure) first_failure = std::move(r);
  }
  if (first_failure) return std::move(*first_failure);
  // Only now: a copy left on disk is what the next stop or start-up restores from.
  remove_state();
  return success();
}

}  // namespace

result<SavedProxy> apply(std::uint16_t port) {
  auto desktops = session_desktops();
  if (!desktops) return std::move(desktops).take_error();
  // While a saved copy exists it is the user's: after a restore that failed
  // the desktop may still point at this engine. Keys it lacks (it may come
  // from an older version or another session) are read now, untouched so far.
  auto on_disk = load_state();
  SavedProxy saved = on_disk.value_or(SavedProxy{});
  bool added = !on_disk;
  for (auto& d : *desktops) {
    auto read = d->read_missing(saved);
    if (!read) return std::move(read).take_error();
    added = *read || added;
  }
  // No key changes unless the copy to undo it from is safely on disk.
  if (added)
    if (auto r = save_state(saved); !r) return std::move(r).take_error();
  for (auto& d : *desktops) {
    auto r = d->point_at(port);
    if (r) continue;
    // Half an apply is worse than none: the desktop would name a proxy nobody
    // restores. What was written goes back at once, by the usual rules.
    auto back = put_back_all(*desktops, saved);
    if (!back) return fail(r.error_text() + "; " + std::string(put_back_failed_text) + ": " + back.error_text());
    return std::move(r).take_error();
  }
  return saved;
}

result<void> restore(const SavedProxy& saved) {
  std::vector<std::unique_ptr<Desktop>> desktops;
  return put_back_all(desktops, saved);
}

}  // namespace halvane::system_proxy
