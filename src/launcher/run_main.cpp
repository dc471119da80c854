#include "launcher/run_main.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "launcher/launch.hpp"
#include "launcher/packets.hpp"
#include "launcher/run_state.hpp"

namespace halvane::launcher {
namespace {

std::optional<std::string> read_text(const std::optional<std::filesystem::path>& file) {
  if (!file) return std::nullopt;
  std::ifstream in(*file);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

int run_main(int argc, char** argv) {
  const std::vector<std::string> words(argv, argv + argc);
  auto request = parse_run_arguments(words);
  if (!request) {
    std::fprintf(stderr, "halvane: %s\n", request.error_text().c_str());
    return 125;
  }
  LaunchOptions options;
  options.command = std::move(request->command);
  options.engine = request->proxy
                       ? *request->proxy
                       : saved_proxy(read_text(settings_file(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"))));
  options.start_packets = start_packet_stack;
  options.run_state_folder = run_state_folder(std::getenv("XDG_RUNTIME_DIR"));
  return launch(options);
}

}  // namespace halvane::launcher
