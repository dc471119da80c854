#include "app/context.hpp"

namespace halvane::app {

extern const unsigned char default_icon_rgba[];
extern const std::size_t default_icon_rgba_size;

result<Context> generate_context() {
  Context c;
  c.identity = {"Halvane", HALVANE_VERSION, "Halvane — VPN and DPI-bypass client", "halvane", "org.halvane.halvane"};
  c.windows.push_back(WindowConfig{
      .label = "main",
      .title = "Halvane",
      .width = 400,
      .height = 800,
      .min_width = 390,
      .min_height = 680,
      .resizable = true,
      .visible = true,
      .focused = true,
      .dark = true,
      .background = {0x0D, 0x0B, 0x0D},
      .light_background = {0xF6, 0xF4, 0xF6},
      .file_drop = true,
  });
  c.assets = embedded_assets();
#ifdef HALVANE_DEV_SERVER
  c.start_url = "http://127.0.0.1:1420/";
  c.app_origin = "http://127.0.0.1:1420";
#else
  c.start_url = std::string(scheme) + "://localhost/index.html";
  c.app_origin = std::string(scheme) + "://localhost";
#endif
  if (default_icon_rgba_size != 32 * 32 * 4) return fail("default window icon is not 32 x 32 RGBA");
  c.default_icon = Icon{32, 32, {default_icon_rgba, default_icon_rgba_size}};
  c.update = updater::compiled_settings();
  return c;
}

}  // namespace halvane::app
