#pragma once
// What "auto" remembers per site: the strategy that last got it through, when,
// whether that strategy has been blocked since, and how long its server took
// to answer. The table, its file codec and the merge of two tables are pure;
// SiteMemory keeps one table in a file under the XDG state folder. The proxy
// only asks it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "bypass/hello/strategy.hpp"

namespace halvane::sites {

using hello::SplitStrategy;
using std::chrono::milliseconds;

// What the user chose for one site, honoured whatever strategy the engine
// runs with: always `strategy` (never "auto"), or `direct`: the first flight
// written as it comes, without a cut or a pause ("leave alone").
struct Pin {
  bool direct = false;
  SplitStrategy strategy = SplitStrategy::sni_middle;  // when not direct
  bool operator==(const Pin&) const = default;
};
// "direct" or the strategy's text.
std::string pin_text(const Pin& pin);
// "direct" or a strategy's text but "auto"; none for anything else.
std::optional<Pin> parse_pin(std::string_view text);

// Every member has a default, so a record written with its leading members
// only stays valid as members are added.
struct Site {
  std::string name{};  // the server name, lowercased: always a site_key
  SplitStrategy strategy = SplitStrategy::sni_middle;
  std::optional<std::uint64_t> lastSuccessMs = std::nullopt;  // Unix time in milliseconds
  unsigned blocked = 0;                                       // blocks in a row of `strategy`: 0 or 1
  // How long the server took to answer, kept only while a usual try would
  // not wait that long: 1 to last_try_wait milliseconds.
  std::optional<std::uint32_t> answerMs = std::nullopt;
  // The user's choice; a pinned site is never forgotten for being blocked,
  // nor dropped for room.
  std::optional<Pin> pin = std::nullopt;
  bool operator==(const Site&) const = default;
};

// The one rule for a site's name, for what is remembered and what a file may
// hold: 1 to 253 bytes, each visible ASCII (no control byte, no space,
// nothing past 0x7e, so always UTF-8), ASCII letters lowercased. None for a
// server name that cannot be a site: such a server is never remembered.
std::optional<std::string> site_key(std::string_view server_name);
// Whether `name` is already a key: what the file decoder accepts.
bool is_site_key(std::string_view name);
// A server name for an error text: its key, or, for one that cannot be a
// site, its first 253 bytes with each byte that is not visible ASCII (and the
// backslash) as \xHH, then "..." when cut. Always printable ASCII.
std::string name_text(std::string_view server_name);

// What is kept after the server answered within `took`: the slower of that
// and half the time kept before (so one quick answer does not undo a slow
// server), while that is more than try_wait covers; otherwise none.
std::optional<std::uint32_t> next_answer_ms(std::optional<std::uint32_t> kept, milliseconds took);

// Most recently successful first; at most `capacity` sites, the least
// recently successful dropped first. Names that are not site keys are never
// taken.
class SiteTable {
 public:
  static constexpr std::size_t capacity = 1000;

  const Site* find(std::string_view site) const;
  std::optional<SplitStrategy> strategy_for(std::string_view site) const;
  // The site's server answered `strategy`'s ClientHello within `took`:
  // remembered, unblocked, moved first. False when `site` is not a key.
  bool succeeded(std::string_view site, SplitStrategy strategy, std::uint64_t now_ms, milliseconds took);
  // Every try of the site was blocked, the remembered strategy's among them.
  // The second time in a row the site is forgotten: true then.
  bool blocked(std::string_view site);
  bool forget(std::string_view site);
  void forget_all() { sites_.clear(); }
  // Sets or clears the site's pin; a site not yet known is added with it.
  // False when `site` is not a key.
  bool pin(std::string_view site, std::optional<Pin> pin);

  const std::vector<Site>& sites() const { return sites_; }
  // Entries beyond the capacity, duplicates and names that are not keys are dropped.
  static SiteTable from(std::vector<Site> sites);

 private:
  std::vector<Site>::iterator position(std::string_view site);
  // Down to the capacity, the least recently successful unpinned site first.
  void trim();
  std::vector<Site> sites_;
};

// What one engine changed since its table and the file last agreed.
struct Changes {
  std::set<std::string, std::less<>> touched;    // learnt or blocked: this engine's record is the news
  std::set<std::string, std::less<>> forgotten;  // forgotten here: stays forgotten
  bool forgot_all = false;                       // everything before was forgotten here
};

// `file`'s sites with this engine's changes laid over them: a site this
// engine touched takes the newer of the two records (by last success, this
// engine's on a tie); one it forgot stays forgotten; any other is as the file
// has it, or gone when the file no longer has it. Most recently successful
// first, within the capacity.
std::vector<Site> merge(const std::vector<Site>& file, const std::vector<Site>& mine, const Changes& changes);

// {"site","strategy","lastSuccess","blocked","answerMs","pin"}: what the front
// end is shown (answerMs null when none is kept, pin null when none is set).
nlohmann::ordered_json site_json(const Site& s);
// The file: {"version":1,"sites":[{"site":…,"strategy":…,"lastSuccess":…,"blocked":…},…]};
// an entry names "answerMs" only when one is kept, "pin" only when one is set.
std::string encode_sites(const std::vector<Site>& sites);
// Strict: any unknown version, key, strategy text, value type or range fails.
// Files from before "answerMs" existed read as they did.
result<std::vector<Site>> decode_sites(std::string_view text);

// The largest file that is read; 1,000 entries of the longest names fit.
constexpr std::size_t max_file_size = 512 * 1024;

// $XDG_STATE_HOME/halvane/sites.json, or ~/.local/state/halvane/sites.json.
std::optional<std::filesystem::path> default_sites_file();

// How often the file is written while the engine runs.
struct SaveTiming {
  milliseconds interval{30000};
  std::function<std::chrono::steady_clock::time_point()> clock;  // none: the steady clock
};

// Threads: any; every call takes the memory's lock for a copy's time. Saving
// writes a sibling file, syncs it and renames it over the old one, under a
// lock on the folder, after merging what another engine of the user saved.
class SiteMemory {
 public:
  // Reads `file` at once. A file that cannot be decoded counts as empty and
  // is renamed aside (to "<name>.corrupt-<ms>"), never deleted.
  explicit SiteMemory(std::optional<std::filesystem::path> file, SaveTiming timing = {});

  std::optional<Site> find(std::string_view site) const;
  std::optional<SplitStrategy> strategy_for(std::string_view site) const;
  void succeeded(std::string_view site, SplitStrategy strategy, std::uint64_t now_ms, milliseconds took);
  bool blocked(std::string_view site);
  // One site (its server name, any case), or every site when none is named.
  void forget(std::optional<std::string_view> site);
  // Sets or clears one site's pin (its server name, any case); false when the
  // name cannot be a site.
  bool pin(std::string_view site, std::optional<Pin> pin);
  // The site's pin; asks nothing of the table while no site has one.
  std::optional<Pin> pin_for(std::string_view site) const;

  std::vector<Site> sites() const;
  std::size_t size() const;

  // After a change while the engine runs: how long until save_due may write
  // (zero: at once), or none when nothing is to be written or a wait for it
  // is already set. Changes then coalesce into at most one write per interval.
  // A success that only moves a site's lastSuccess asks for no write of its
  // own: it goes with the next one, or the stop's.
  std::optional<milliseconds> save_wait();
  // The write save_wait asked for; `timer`: the wait it set has run out. It
  // writes only an interval after the last write, else it asks for the
  // remaining wait as save_wait does; a failed write asks for an interval.
  std::optional<milliseconds> save_due(bool timer);
  // Writes what changed since the last write, now: at a stop, a forget and
  // the engine's end. Failures are dropped (the table still answers from
  // memory, and the next save tries again).
  void save();

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  TimePoint now() const;
  // With mutex_ held. `timed`: a change the timed writes are for (not only a new lastSuccess).
  void changed(std::string_view site, bool forgotten, bool timed);
  bool write();  // with save_mutex_ held; false when the file could not be written
  void count_pins();  // with mutex_ held, after the table changed as a whole

  mutable std::mutex mutex_;
  SiteTable table_;            // guarded by mutex_, like the members up to save_mutex_
  std::uint64_t version_ = 0;  // raised by every change
  std::uint64_t saved_version_ = 0;
  std::uint64_t timed_version_ = 0;  // the latest change that asks for a timed write
  // The version of each change not yet written, so a write leaves the later ones pending.
  std::map<std::string, std::uint64_t, std::less<>> touched_, forgotten_;
  std::optional<std::uint64_t> forgot_all_;
  std::optional<TimePoint> last_write_;
  bool timer_set_ = false;  // a wait for save_due(true) is set
  bool queued_ = false;     // a save_due(false) is on its way
  std::mutex save_mutex_;
  SaveTiming timing_;
  std::optional<std::filesystem::path> file_;
  std::atomic<bool> any_pin_{false};  // some site of the table has a pin
};

}  // namespace halvane::sites
