// The site memory's file decoder: whatever it accepts is written back and
// read again as the same sites, and the table built from it keeps its bounds.
// The same bytes as a server name: whatever the table takes from it is read
// back from its file, and its text for an error is printable ASCII.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "bypass/sites/sites.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvane::sites;
  std::string_view in(reinterpret_cast<const char*>(data), size);

  SiteTable named;
  const auto key = site_key(in);
  if (key && !is_site_key(*key)) std::abort();
  if (named.succeeded(key.value_or(std::string(in)), SplitStrategy::oob, 1, milliseconds(size)) != key.has_value())
    std::abort();
  named.succeeded(in, SplitStrategy::oob, 2, milliseconds(size));
  auto written = decode_sites(encode_sites(named.sites()));
  if (!written || *written != named.sites()) std::abort();
  for (char c : name_text(in))
    if (c < 0x20 || c > 0x7e) std::abort();

  auto sites = decode_sites(in);
  if (!sites) return 0;
  for (const auto& s : *sites)
    if (!is_site_key(s.name)) std::abort();
  auto again = decode_sites(encode_sites(*sites));
  if (!again || *again != *sites) std::abort();
  auto table = SiteTable::from(std::move(*sites));
  if (table.sites().size() > SiteTable::capacity) std::abort();
  return 0;
}
