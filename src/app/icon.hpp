#pragma once
// The app's icon as the window and the tray both take it.
#include <cstdint>
#include <span>

namespace halvane::app {

// Straight-alpha RGBA, width * height * 4 bytes.
struct Icon {
  int width, height;
  std::span<const std::uint8_t> rgba;
};

}  // namespace halvane::app
