#pragma once
// The shell's compiled configuration: identity, the one window, the embedded
// front end, the page's address and origin, the default icon and the update
// settings. Only the install root is found at run time, from the executable.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/assets.hpp"
#include "app/icon.hpp"
#include "base/result.hpp"

#include "updater/updater.hpp"

namespace halvane::app {

struct Identity {
  std::string name;         // "Halvane"
  std::string version;      // "0.1.0"
  std::string description;  // "Halvane — VPN and DPI-bypass client"
  std::string package;      // "halvane"
  std::string identifier;   // reverse-domain, last label "halvane"
};

struct Rgb {
  std::uint8_t r, g, b;
};

struct WindowConfig {
  std::string label;  // "main"
  std::string title;
  int width, height;
  int min_width, min_height;
  bool resizable;
  bool visible;
  bool focused;
  bool dark;             // decided at start-up from the desktop's preference
  Rgb background;        // the view's, while dark
  Rgb light_background;  // while light
  bool file_drop;
};

struct Context {
  Identity identity;
  std::vector<WindowConfig> windows;
  AssetTable assets;
  // The page the window opens, and the origin whose pages may use the bridge.
  std::string start_url;
  std::string app_origin;
  std::optional<Icon> default_icon;
  updater::Settings update;
};

inline constexpr std::string_view scheme = "halvane";

// The values this build was compiled with.
result<Context> generate_context();

using ContextFactory = std::function<result<Context>()>;

}  // namespace halvane::app
