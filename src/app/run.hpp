#pragma once
// Process start-up and every way out.
#include "app/autostart.hpp"
#include "app/context.hpp"

namespace halvane::app {

// Builds the shell around the one controller and runs it; ends the process.
// With `--hidden` the window is made but not shown: the app starts in the tray.
// A second launch shows the running instance's window (none with `--hidden`)
// and ends with status 0.
[[noreturn]] void run(int argc, char** argv);

// As run(), with another source of the compiled context (tests use it to
// start without an icon or with a context that fails).
[[noreturn]] void run_with(const ContextFactory& make_context, StartOptions options = {});

}  // namespace halvane::app
