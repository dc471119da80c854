// Release manifests from the update endpoint: parsing and the offer must never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "updater/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace halvane::updater;
  (void)is_rfc3339(text);
  (void)parse_version(text);
  auto release = parse_release(text);
  if (release) {
    auto current = parse_version("0.1.0");
    (void)offer(*release, *current, "linux-x86_64");
  }
  return 0;
}
