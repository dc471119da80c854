/*
 * Finds the embedded file for a request path, names its content type and unpacks it. resolve()
 * normalises the path and tries a fixed series of keys by binary search, noting a warning for each
 * miss; the asset it finds can then go to decompress() and its path to content_type(). The
 * functions share no state, and the pointers they hand out lead into the caller's table.
 */
#include "app/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

namespace halvane::app {
namespace {

// The table must be sorted by path in byte order; in an unsorted one the search would miss entries
// without any error.
const Asset* find(AssetTable table, std::string_view path) {
  auto it =
      std::lower_bound(table.begin(), table.end(), path, [](const Asset& a, std::string_view p) { return a.path < p; });
  return it != table.end() && it->path == path ? &*it : nullptr;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string missing(std::string_view path, std::string_view next) {
  return "asset `" + std::string(path) + "` not found, trying `" + std::string(next) + "`";
}

}  // namespace

// One pass only: "%2541" becomes "%41", not "A". A plus sign is not turned into a space.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text, so a final "%4" is copied as it stands. For "%2F", hi
    // is 2 and lo is 15, which gives 47, a slash.
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// "/docs/" is looked up as "/docs", "/docs.html", "/docs/index.html" and last "/index.html". A
// bare "/" becomes the empty path and reaches "/index.html" as the second candidate, with two
// warnings. The slash is cut before decoding, so an escaped one at the end stays.
Lookup resolve(AssetTable table, std::string_view request_path) {
  if (!request_path.empty() && request_path.back() == '/') request_path.remove_suffix(1);
  const std::string path = percent_decode(request_path);

  Lookup out;
  if ((out.asset = find(table, path))) return out;
  const std::string candidates[] = {path + ".html", path + "/index.html"};
  std::string_view tried = path;
  for (const auto& candidate : candidates) {
    out.warnings.push_back(missing(tried, candidate));
    if ((out.asset = find(table, candidate))) return out;
    tried = candidate;
  }
  out.warnings.push_back(missing(tried, "/index.html"));
  out.asset = find(table, "/index.html");
  return out;
}

std::string_view content_type(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 20> types{{
      {".html", "text/html"},       {".htm", "text/html"},         {".js", "text/javascript"},
      {".mjs", "text/javascript"},  {".css", "text/css"},          {".json", "application/json"},
      {".map", "application/json"}, {".txt", "text/plain"},        {".svg", "image/svg+xml"},
      {".png", "image/png"},        {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},        {".webp", "image/webp"},       {".ico", "image/x-icon"},
      {".woff", "font/woff"},       {".woff2", "font/woff2"},      {".ttf", "font/ttf"},
      {".otf", "font/otf"},         {".wasm", "application/wasm"},
  }};
  // Only the last path component counts: the dot in "/v1.2/readme" is not the start of an
  // extension.
  auto slash = path.rfind('/');
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  auto ext = name.substr(dot);
  for (const auto& [suffix, type] : types) {
    // The comparison includes the length, so ".htm" does not match ".html". Only the request's
    // side is lowered, so the table's suffixes must be lower case.
    if (std::equal(ext.begin(), ext.end(), suffix.begin(), suffix.end(),
                   [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a + 32 : a) == b; }))
      return type;
  }
  return "application/octet-stream";
}

result<std::string> decompress(const Asset& asset) {
  std::string out(asset.original_size, '\0');
  std::size_t decoded = out.size();
  // `decoded` goes in as the room available and comes back as the bytes written. Data that needs
  // more room fails in the decoder; data that yields less is caught by the size comparison.
  auto status = BrotliDecoderDecompress(asset.size, asset.data, &decoded, reinterpret_cast<std::uint8_t*>(out.data()));
  if (status != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.original_size)
    return fail("cannot decompress asset `" + std::string(asset.path) + "`: corrupt brotli data");
  return out;
}

}  // namespace halvane::app
