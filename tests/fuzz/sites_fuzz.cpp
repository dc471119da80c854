// The site memory's file decoder: whatever it accepts is written back and
// read again as the same sites, and the table built from it keeps its bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "bypass/sites/sites.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvane::sites;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto sites = decode_sites(in);
  if (!sites) return 0;
  auto again = decode_sites(encode_sites(*sites));
  if (!again || *again != *sites) std::abort();
  auto table = SiteTable::from(std::move(*sites));
  if (table.sites().size() > SiteTable::capacity) std::abort();
  return 0;
}
