/*
 * Keeps a most-recent-first list of sites with the split strategy that last worked for each, and
 * mirrors it to a JSON file. SiteTable holds the ordering and forgetting rules without locks or
 * I/O. SiteMemory puts a mutex around one table, loads it in its constructor and writes it back in
 * save(). Text from disk goes through read_bounded, then decode_sites, then SiteTable::from, and
 * one bad entry rejects the whole file. Each change raises a version number, which save() compares
 * with the last saved one to skip needless writes.
 */
#include "bypass/sites/sites.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <set>

#include "base/file.hpp"
#include "base/unique_fd.hpp"

namespace halvane::sites {
namespace {

using json = nlohmann::json;

constexpr int file_version = 1;
// The longest DNS name; a longer key cannot be a server name.
constexpr std::size_t longest_name = 253;

// Accepts printable ASCII without spaces or capitals. Capitals are refused because lookups use the
// lowercased form from site_key, so an entry stored as "Example.org" would never be found.
bool usable_name(std::string_view name) {
  if (name.empty() || name.size() > longest_name) return false;
  return std::ranges::all_of(name, [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7f && !(u >= 'A' && u <= 'Z');
  });
}

std::uint64_t unix_ms_now() {
  using namespace std::chrono;
  return static_cast<std::uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

// Reads the whole file, or none when it is missing; `unusable` is set when
// something is there that is not a regular file of a bounded size.
std::optional<std::string> read_bounded(const std::filesystem::path& path, bool& unusable) {
  // Non-blocking, so a FIFO in its place cannot hold the open.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) {
    // A missing file is the ordinary first run and not a fault. Other errors, such as ELOOP from
    // O_NOFOLLOW on a symlink, mark the path unusable, so the constructor moves it aside.
    unusable = errno != ENOENT;
    return std::nullopt;
  }
  struct stat st;
  // The check uses the open descriptor, so it describes the very file that is read below, even if
  // the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(max_file_size)) {
    unusable = true;
    return std::nullopt;
  }
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // The size is checked again here because the file can grow after fstat. Testing n < 0 first
    // keeps a negative count out of the unsigned cast.
    if (n < 0 || text.size() + static_cast<std::size_t>(n) > max_file_size) {
      unusable = true;
      return std::nullopt;
    }
    if (n == 0) return text;
    text.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string site_key(std::string_view server_name) {
  std::string key(server_name);
  for (auto& c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return key;
}

std::vector<Site>::iterator SiteTable::find(std::string_view site) {
  return std::ranges::find(sites_, site, &Site::name);
}

std::optional<SplitStrategy> SiteTable::strategy_for(std::string_view site) const {
  auto it = std::ranges::find(sites_, site, &Site::name);
  if (it == sites_.end()) return std::nullopt;
  return it->strategy;
}

void SiteTable::succeeded(std::string_view site, SplitStrategy strategy, std::uint64_t now_ms) {
  // Erasing before inserting keeps names unique and moves the site to the front, which also makes
  // the last element the least recently successful. With 1000 sites stored, a new one makes 1001
  // and the resize drops that last one.
  if (auto it = find(site); it != sites_.end()) sites_.erase(it);
  sites_.insert(sites_.begin(), Site{std::string(site), strategy, now_ms, 0});
  if (sites_.size() > capacity) sites_.resize(capacity);
}

bool SiteTable::blocked(std::string_view site) {
  auto it = find(site);
  if (it == sites_.end()) return false;
  // The first block raises the count from 0 to 1 and keeps the entry; a second without a success
  // between them reaches 2 and erases it. A stored count is therefore 0 or 1, which decode_sites
  // also insists on.
  if (++it->blocked < 2) return false;
  sites_.erase(it);
  return true;
}

bool SiteTable::forget(std::string_view site) {
  auto it = find(site);
  if (it == sites_.end()) return false;
  sites_.erase(it);
  return true;
}

SiteTable SiteTable::from(std::vector<Site> sites) {
  SiteTable t;
  std::set<std::string, std::less<>> seen;
  for (auto& s : sites) {
    if (t.sites_.size() == capacity) break;
    // The first of two equal names wins, which in a most-recent-first list is the newer one. The
    // set keeps its own copy of the name, so moving the entry afterwards does not disturb it.
    if (!seen.insert(s.name).second) continue;
    t.sites_.push_back(std::move(s));
  }
  return t;
}

nlohmann::ordered_json site_json(const Site& s) {
  return {{"site", s.name},
          {"strategy", hello::to_string(s.strategy)},
          {"lastSuccess", s.lastSuccessMs ? nlohmann::ordered_json(*s.lastSuccessMs) : nullptr},
          {"blocked", s.blocked}};
}

std::string encode_sites(const std::vector<Site>& sites) {
  auto list = nlohmann::ordered_json::array();
  for (const auto& s : sites) list.push_back(site_json(s));
  return nlohmann::ordered_json{{"version", file_version}, {"sites", std::move(list)}}.dump() + "\n";
}

result<std::vector<Site>> decode_sites(std::string_view text) {
  // With exceptions turned off, a syntax error yields a discarded value instead of a throw.
  const json doc = json::parse(text.begin(), text.end(), nullptr, false);
  if (doc.is_discarded()) return fail("not JSON");
  // Two members that include both names means no unknown key is present. The contains tests must
  // also come before the lookups below, since operator[] on a const object requires the key to
  // exist.
  if (!doc.is_object() || doc.size() != 2 || !doc.contains("version") || !doc.contains("sites"))
    return fail("not a site list");
  if (doc["version"] != file_version) return fail("unknown version");
  const auto& list = doc["sites"];
  if (!list.is_array() || list.size() > SiteTable::capacity) return fail("not a site list");
  std::vector<Site> out;
  for (const auto& e : list) {
    if (!e.is_object() || e.size() != 4) return fail("not a site entry");
    auto name = e.find("site"), strategy = e.find("strategy"), last = e.find("lastSuccess"),
         blocked = e.find("blocked");
    if (name == e.end() || strategy == e.end() || last == e.end() || blocked == e.end())
      return fail("not a site entry");
    if (!name->is_string() || !usable_name(name->get_ref<const std::string&>())) return fail("bad site name");
    if (!strategy->is_string()) return fail("bad strategy");
    const auto s = hello::parse_strategy(strategy->get_ref<const std::string&>());
    // An entry must name a concrete strategy, because it is the answer "auto" looks up; "auto"
    // itself would answer nothing.
    if (!s || *s == SplitStrategy::automatic) return fail("bad strategy");
    // Only non-negative integers count as unsigned here, so -1 and 1.0 are both refused.
    if (!last->is_null() && !last->is_number_unsigned()) return fail("bad last success");
    if (!blocked->is_number_unsigned() || blocked->get<std::uint64_t>() > 1) return fail("bad blocked count");
    out.push_back(Site{name->get<std::string>(), *s,
                       last->is_null() ? std::nullopt : std::optional(last->get<std::uint64_t>()),
                       blocked->get<unsigned>()});
  }
  return out;
}

std::optional<std::filesystem::path> default_sites_file() {
  std::filesystem::path base;
  // A variable that is set but empty is treated like an unset one. With neither variable usable
  // there is no path, and a SiteMemory given none works purely in memory.
  if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && *xdg) {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = std::filesystem::path(home) / ".local/state";
  } else {
    return std::nullopt;
  }
  return base / "halvane" / "sites.json";
}

SiteMemory::SiteMemory(std::optional<std::filesystem::path> file) : file_(std::move(file)) {
  if (!file_) return;
  bool unusable = false;
  auto text = read_bounded(*file_, unusable);
  result<std::vector<Site>> decoded = fail("unusable");
  if (text) decoded = decode_sites(*text);
  // A missing file gives neither text nor the unusable flag, so the table just starts empty.
  // Loading leaves version_ equal to saved_version_, so save() writes nothing until something
  // changes.
  if (decoded) {
    table_ = SiteTable::from(std::move(*decoded));
  } else if (text || unusable) {
    // Kept for whoever wants to look at it; the next save starts a new file.
    auto aside = *file_;
    aside += ".corrupt-" + std::to_string(unix_ms_now());
    ::rename(file_->c_str(), aside.c_str());
  }
}

std::optional<SplitStrategy> SiteMemory::strategy_for(std::string_view site) const {
  std::lock_guard lock(mutex_);
  return table_.strategy_for(site);
}

// The name is used as given, unlike in forget, so callers pass the result of site_key here, in
// strategy_for and in blocked.
void SiteMemory::succeeded(std::string_view site, SplitStrategy strategy, std::uint64_t now_ms) {
  std::lock_guard lock(mutex_);
  table_.succeeded(site, strategy, now_ms);
  ++version_;
}

bool SiteMemory::blocked(std::string_view site) {
  std::lock_guard lock(mutex_);
  // Raised whatever the result, because a first block changes the stored count even though it
  // returns false.
  ++version_;
  return table_.blocked(site);
}

void SiteMemory::forget(std::optional<std::string_view> site) {
  std::lock_guard lock(mutex_);
  if (site)
    table_.forget(site_key(*site));
  else
    table_.forget_all();
  ++version_;
}

std::vector<Site> SiteMemory::sites() const {
  std::lock_guard lock(mutex_);
  return table_.sites();
}

std::size_t SiteMemory::size() const {
  std::lock_guard lock(mutex_);
  return table_.sites().size();
}

void SiteMemory::save() {
  if (!file_) return;
  // Held for the whole save so that two saves cannot overlap. The order is save_mutex_ first, then
  // mutex_; taking them the other way round elsewhere could deadlock.
  std::lock_guard saving(save_mutex_);
  std::string text;
  std::uint64_t version = 0;
  {
    std::lock_guard lock(mutex_);
    if (version_ == saved_version_) return;
    // Version and text are taken under one lock so they describe the same state, and the lock is
    // released before the disk work so lookups need not wait. If version 5 is being written when a
    // change makes it 6, saved_version_ becomes 5 and the next save writes again.
    version = version_;
    text = encode_sites(table_.sites());
  }
  // A failed save changes nothing: the next one tries again.
  if (auto failed = replace_file(*file_, text, 0600); failed && failed->step != ReplaceFailure::Step::sync_folder)
    return;
  saved_version_ = version;
}

}  // namespace halvane::sites
