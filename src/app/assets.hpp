#pragma once
// The embedded front end: a table of brotli-compressed files keyed by absolute
// path, and the lookup that the URL scheme serves it with. No GTK here.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace halvane::app {

struct Asset {
  std::string_view path;  // "/index.html"
  const unsigned char* data;
  std::size_t size;           // compressed
  std::size_t original_size;  // decompressed
};

using AssetTable = std::span<const Asset>;

// The front end compiled into the program; sorted by path.
AssetTable embedded_assets();

struct Lookup {
  const Asset* asset = nullptr;       // null only when the table has no "/index.html"
  std::vector<std::string> warnings;  // one per fallback taken, naming the missing path
};

// Trailing slash removed, percent-escapes decoded, then the ".html",
// "/index.html" and "index.html" fallbacks.
Lookup resolve(AssetTable table, std::string_view request_path);

// Invalid or truncated escapes stay as they are.
std::string percent_decode(std::string_view text);

// By file extension; "application/octet-stream" when unknown.
std::string_view content_type(std::string_view path);

result<std::string> decompress(const Asset& asset);

}  // namespace halvane::app
