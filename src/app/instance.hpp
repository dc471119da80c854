#pragma once
// One Halvane per session: the first process owns the application's name on
// the session bus, and a later launch asks it to show its window instead of
// starting a second engine (which would restore the desktop proxy settings the
// first one applied). Without a session bus every launch runs on its own.
#include <functional>
#include <string>

#include "base/result.hpp"

namespace halvane::app {

// The well-known name and the object that answers Activate.
inline constexpr const char* instance_bus_name = "org.halvane.halvane";
inline constexpr const char* instance_object_path = "/org/halvane/halvane";

enum class Instance {
  first,      // this process owns the name (or there is no session bus)
  secondary,  // another process owns it
};

// Claims the name, before anything else starts. The first instance answers
// Activate from then on, on the GTK thread's main loop.
Instance claim_instance();

// In a secondary instance: asks the first one to show its window.
result<void> activate_first_instance();

// What the first instance does on Activate; nothing until it is set.
void on_instance_activate(std::function<void()> show);

// Gives the name up, before this process replaces its image, so that the new
// image is the first instance rather than a second launch.
void release_instance();

}  // namespace halvane::app
