// The state file decoder, the KConfig text editor and the lossy decoding of the tool's output.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "bypass/system_proxy/child.hpp"
#include "bypass/system_proxy/kconfig_text.hpp"
#include "bypass/system_proxy/saved_proxy.hpp"

namespace {

// Uses nlohmann's serializer as the checker: dump() in its default strict mode throws type_error
// when a string is not valid UTF-8.
bool valid_utf8(const std::string& s) {
  try {
    (void)nlohmann::json(s).dump();
    return true;
  } catch (const nlohmann::json::type_error&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  using namespace halvane::system_proxy;

  if (auto saved = decode_saved(in)) {
    auto again = decode_saved(encode_saved(*saved));
    if (!again || !(*again == *saved)) std::abort();
  }

  // Any text as a KConfig file: putting back the lines it holds ends, and
  // gives a file that holds the same lines.
  constexpr std::string_view keys[] = {"a", "b"};
  const auto held = group_lines(in, "g", keys);
  if (group_lines(with_group_lines(in, "g", held), "g", keys) != held) std::abort();

  auto lossy = decode_lossy_utf8(in);
  if (!valid_utf8(lossy)) std::abort();
  if (valid_utf8(std::string(in)) && lossy != in) std::abort();
  return 0;
}
