#pragma once
// The Apps screen's native half: the user's installed applications (GLib's
// desktop entries), starting one through `halvane run`, and the covered
// programs running now. Threads: the GTK thread.
#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace halvane::app {

// [{id, name, icon, command}], by name: the entries a launcher would show
// (no NoDisplay, no Hidden, none for a terminal). `icon`: a PNG data URL, or null.
nlohmann::ordered_json installed_apps();

// Starts the entry `id` under `halvane run` (`engine`: its --proxy, when the
// engine runs). `done` gets null once the run is listed, or still starting
// after a few seconds, and the reason when the launcher ended first.
void open_covered(const std::string& id, const std::optional<std::string>& engine,
                  std::function<void(result<nlohmann::ordered_json>)> done);

// [{pid, command, started, connections, bytesUp, bytesDown}], oldest first.
nlohmann::ordered_json running_covered_apps();

}  // namespace halvane::app
