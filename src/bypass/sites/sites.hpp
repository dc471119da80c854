#pragma once
// What "auto" remembers per site: the strategy that last got it through, when,
// and whether that strategy has been blocked since. The table and its file
// codec are pure; SiteMemory keeps one table in a file under the XDG state
// folder. The proxy only asks it.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "bypass/hello/strategy.hpp"

namespace halvane::sites {

using hello::SplitStrategy;

struct Site {
  std::string name;  // the server name, lowercased
  SplitStrategy strategy = SplitStrategy::sni_middle;
  std::optional<std::uint64_t> lastSuccessMs;  // Unix time in milliseconds
  unsigned blocked = 0;                        // blocks in a row of `strategy`: 0 or 1
  bool operator==(const Site&) const = default;
};

// The key of a server name: ASCII letters lowercased, nothing else changed.
std::string site_key(std::string_view server_name);

// Most recently successful first; at most `capacity` sites, the least recently
// successful dropped first.
class SiteTable {
 public:
  static constexpr std::size_t capacity = 1000;

  std::optional<SplitStrategy> strategy_for(std::string_view site) const;
  // The site got through with `strategy`: remembered, unblocked, moved first.
  void succeeded(std::string_view site, SplitStrategy strategy, std::uint64_t now_ms);
  // Every try of the site was blocked, the remembered strategy's among them.
  // The second time in a row the site is forgotten: true then.
  bool blocked(std::string_view site);
  bool forget(std::string_view site);
  void forget_all() { sites_.clear(); }

  const std::vector<Site>& sites() const { return sites_; }
  // Entries beyond the capacity, duplicates and unknown orders are dropped.
  static SiteTable from(std::vector<Site> sites);

 private:
  std::vector<Site>::iterator find(std::string_view site);
  std::vector<Site> sites_;
};

// {"site":…,"strategy":…,"lastSuccess":…,"blocked":…}: a file entry, and what
// the front end is shown.
nlohmann::ordered_json site_json(const Site& s);
// The file: {"version":1,"sites":[{"site":…,"strategy":…,"lastSuccess":…,"blocked":…},…]}.
std::string encode_sites(const std::vector<Site>& sites);
// Strict: any unknown version, key, strategy text or value type fails.
result<std::vector<Site>> decode_sites(std::string_view text);

// The largest file that is read; 1,000 entries of the longest names fit.
constexpr std::size_t max_file_size = 512 * 1024;

// $XDG_STATE_HOME/halvane/sites.json, or ~/.local/state/halvane/sites.json.
std::optional<std::filesystem::path> default_sites_file();

// Threads: any; every call takes the memory's lock for a copy's time. Saving
// writes a sibling file, syncs it and renames it over the old one.
class SiteMemory {
 public:
  // Reads `file` at once. A file that cannot be decoded counts as empty and
  // is renamed aside (to "<name>.corrupt-<ms>"), never deleted.
  explicit SiteMemory(std::optional<std::filesystem::path> file);

  std::optional<SplitStrategy> strategy_for(std::string_view site) const;
  void succeeded(std::string_view site, SplitStrategy strategy, std::uint64_t now_ms);
  bool blocked(std::string_view site);
  void forget(std::optional<std::string_view> site);

  std::vector<Site> sites() const;
  std::size_t size() const;

  // Writes the table when it changed since the last save; failures are dropped
  // (the table still answers from memory).
  void save();

 private:
  void changed();
  mutable std::mutex mutex_;
  SiteTable table_;            // guarded by mutex_
  std::uint64_t version_ = 0;  // guarded by mutex_, raised by every change
  std::mutex save_mutex_;
  std::uint64_t saved_version_ = 0;  // guarded by save_mutex_
  std::optional<std::filesystem::path> file_;
};

}  // namespace halvane::sites
