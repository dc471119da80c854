/*
 * Each call appends a 512-byte header and the padded content to one string, so entries land in the
 * archive in call order. The typed calls hand entry() their type flag and return the object for
 * chaining. Names and link targets are not checked.
 */
#pragma once
// Writes ustar archives in memory, including entries no honest packer would
// write ("../x", links out of the tree), to feed the updater's reader.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace halvane::test {

class Ustar {
 public:
  Ustar& file(const std::string& name, std::string_view content, unsigned mode = 0644) {
    return entry(name, '0', content, "", mode);
  }
  Ustar& dir(const std::string& name, unsigned mode = 0755) { return entry(name, '5', "", "", mode); }
  Ustar& symlink(const std::string& name, const std::string& target) { return entry(name, '2', "", target, 0777); }
  Ustar& hardlink(const std::string& name, const std::string& target) { return entry(name, '1', "", target, 0644); }

  Ustar& entry(const std::string& name, char type, std::string_view content, const std::string& link, unsigned mode) {
    char h[512] = {};
    std::string base = name, prefix;
    // A 160-byte name whose last slash within reach is at 120 gives a 120-byte prefix and a
    // 39-byte base; that slash is not stored.
    if (name.size() > 100) {  // split at a slash: prefix (≤155) / name (≤100)
      auto slash = name.rfind('/', 155);
      prefix = name.substr(0, slash);
      base = name.substr(slash + 1);
    }
    std::memcpy(h, base.data(), std::min<std::size_t>(base.size(), 100));
    std::snprintf(h + 100, 8, "%07o", mode);
    std::snprintf(h + 108, 8, "%07o", 0);
    std::snprintf(h + 116, 8, "%07o", 0);
    std::snprintf(h + 124, 12, "%011llo", static_cast<unsigned long long>(content.size()));
    std::snprintf(h + 136, 12, "%011o", 0);
    h[156] = type;
    std::memcpy(h + 157, link.data(), std::min<std::size_t>(link.size(), 100));
    std::memcpy(h + 257, "ustar", 6);
    std::memcpy(h + 263, "00", 2);
    std::memcpy(h + 345, prefix.data(), std::min<std::size_t>(prefix.size(), 155));
    // The checksum counts its own field as spaces, so this follows the other fields and precedes
    // the loop.
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    std::snprintf(h + 148, 8, "%06o", sum);
    bytes_.append(h, sizeof h);
    bytes_.append(content);
    // The outer modulo adds nothing for empty or block-sized content; 513 bytes get 511 zeros.
    bytes_.append((512 - content.size() % 512) % 512, '\0');
    return *this;
  }

  // Two zero blocks end a tar. They are not added to bytes_, so more entries can follow.
  std::string finish() const { return bytes_ + std::string(1024, '\0'); }

 private:
  std::string bytes_;
};

}  // namespace halvane::test
