#include "bypass/sites/sites.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>
#include <thread>
#include <utility>

#include "base/file.hpp"
#include "base/json.hpp"
#include "base/unique_fd.hpp"
#include "base/xdg.hpp"
#include "bypass/sites/search.hpp"

namespace halvane::sites {
namespace {

using json = nlohmann::ordered_json;

constexpr int file_version = 1;
// The longest DNS name; a longer key cannot be a server name.
constexpr std::size_t longest_name = 253;

bool visible_ascii(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f;
}

std::uint64_t unix_ms_now() {
  using namespace std::chrono;
  return static_cast<std::uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

// The file as it is on disk: its sites, none when there is no file, or
// failure when something is there that cannot be read as one.
result<std::optional<std::vector<Site>>> read_file(const std::filesystem::path& path) {
  auto text = read_small_file(path, max_file_size);
  if (!text) return fail("unusable");
  if (!*text) return std::optional<std::vector<Site>>{};
  auto decoded = decode_sites(**text);
  if (!decoded) return std::move(decoded).take_error();
  return std::optional(std::move(*decoded));
}

// Kept for whoever wants to look at it; the next save starts a new file.
void set_aside(const std::filesystem::path& path) {
  auto aside = path;
  aside += ".corrupt-" + std::to_string(unix_ms_now());
  ::rename(path.c_str(), aside.c_str());
}

// Two engines of one user save one at a time: a lock on the folder, which a
// rename over the file leaves in place. Waited for at most 2 s: a stopped
// engine that holds it must not hold this one's saves, so past that the save
// goes ahead alone.
class FolderLock {
 public:
  explicit FolderLock(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    fd_ = UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd_) return;
    for (int i = 0; i < 200; ++i) {
      if (::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0) return;
      if (errno != EWOULDBLOCK && errno != EINTR) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    fd_.reset();
  }

 private:
  UniqueFd fd_;  // closing it releases the lock
};

bool newer(const Site& a, const Site& b) { return a.lastSuccessMs > b.lastSuccessMs; }

}  // namespace

bool is_site_key(std::string_view name) {
  if (name.empty() || name.size() > longest_name) return false;
  return std::ranges::all_of(name, [](char c) { return visible_ascii(c) && !(c >= 'A' && c <= 'Z'); });
}

std::optional<std::string> site_key(std::string_view server_name) {
  std::string key(server_name);
  for (auto& c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (!is_site_key(key)) return std::nullopt;
  return key;
}

std::string name_text(std::string_view server_name) {
  if (auto key = site_key(server_name)) return *key;
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (char c : server_name.substr(0, longest_name)) {
    const auto u = static_cast<unsigned char>(c);
    if (visible_ascii(c) && c != '\\') {
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    } else {
      out += "\\x";
      out += hex[u >> 4];
      out += hex[u & 0xf];
    }
  }
  if (server_name.size() > longest_name) out += "...";
  return out;
}

std::optional<std::uint32_t> next_answer_ms(std::optional<std::uint32_t> kept, milliseconds took) {
  const auto half_kept = milliseconds(kept.value_or(0) / 2);
  const auto slowest = std::clamp(std::max(took, half_kept), milliseconds(1), last_try_wait);
  if (remembered_wait(static_cast<std::uint32_t>(slowest.count())) <= try_wait) return std::nullopt;
  return static_cast<std::uint32_t>(slowest.count());
}

std::string pin_text(const Pin& pin) { return pin.direct ? "direct" : std::string(hello::to_string(pin.strategy)); }

std::optional<Pin> parse_pin(std::string_view text) {
  if (text == "direct") return Pin{true};
  const auto strategy = hello::parse_strategy(text);
  if (!strategy || *strategy == SplitStrategy::automatic) return std::nullopt;
  return Pin{false, *strategy};
}

std::vector<Site>::iterator SiteTable::position(std::string_view site) {
  return std::ranges::find(sites_, site, &Site::name);
}

const Site* SiteTable::find(std::string_view site) const {
  auto it = std::ranges::find(sites_, site, &Site::name);
  return it == sites_.end() ? nullptr : &*it;
}

std::optional<SplitStrategy> SiteTable::strategy_for(std::string_view site) const {
  const Site* s = find(site);
  if (!s) return std::nullopt;
  return s->strategy;
}

bool SiteTable::succeeded(std::string_view site, SplitStrategy strategy, std::uint64_t now_ms, milliseconds took) {
  if (!is_site_key(site)) return false;
  Site s{std::string(site)};
  // The record goes on: what else it holds stays.
  if (auto it = position(site); it != sites_.end()) {
    s = std::move(*it);
    sites_.erase(it);
  }
  s.strategy = strategy;
  s.lastSuccessMs = now_ms;
  s.blocked = 0;
  s.answerMs = next_answer_ms(s.answerMs, took);
  sites_.insert(sites_.begin(), std::move(s));
  trim();
  return true;
}

void SiteTable::trim() {
  for (auto it = sites_.end(); sites_.size() > capacity && it != sites_.begin();) {
    --it;
    if (!it->pin) it = sites_.erase(it);
  }
}

bool SiteTable::pin(std::string_view site, std::optional<Pin> pin) {
  if (!is_site_key(site)) return false;
  if (auto it = position(site); it != sites_.end()) {
    it->pin = pin;
    return true;
  }
  if (!pin) return true;
  // Never reached yet: it goes after those that were, by its missing success.
  Site s{std::string(site)};
  if (!pin->direct) s.strategy = pin->strategy;
  s.pin = pin;
  sites_.push_back(std::move(s));
  trim();
  return true;
}

bool SiteTable::blocked(std::string_view site) {
  auto it = position(site);
  if (it == sites_.end() || it->pin) return false;
  if (++it->blocked < 2) return false;
  sites_.erase(it);
  return true;
}

bool SiteTable::forget(std::string_view site) {
  auto it = position(site);
  if (it == sites_.end()) return false;
  sites_.erase(it);
  return true;
}

SiteTable SiteTable::from(std::vector<Site> sites) {
  SiteTable t;
  std::set<std::string, std::less<>> seen;
  for (auto& s : sites) {
    if (t.sites_.size() == capacity) break;
    if (!is_site_key(s.name) || !seen.insert(s.name).second) continue;
    t.sites_.push_back(std::move(s));
  }
  return t;
}

std::vector<Site> merge(const std::vector<Site>& file, const std::vector<Site>& mine, const Changes& changes) {
  std::map<std::string_view, const Site*> my_records;
  for (const auto& m : mine)
    if (changes.touched.contains(m.name)) my_records.emplace(m.name, &m);
  std::vector<Site> out;
  std::set<std::string_view> from_file;
  for (const auto& f : file) {
    if (changes.forgot_all || changes.forgotten.contains(f.name)) continue;
    if (auto m = my_records.find(f.name); m != my_records.end() && !newer(f, *m->second)) continue;
    out.push_back(f);
    from_file.insert(f.name);
  }
  for (const auto& [name, m] : my_records)
    if (!from_file.contains(name)) out.push_back(*m);
  std::ranges::stable_sort(out, [](const Site& a, const Site& b) { return newer(a, b); });
  return SiteTable::from(std::move(out)).sites();
}

nlohmann::ordered_json site_json(const Site& s) {
  using ordered = nlohmann::ordered_json;
  return {{"site", s.name},
          {"strategy", hello::to_string(s.strategy)},
          {"lastSuccess", s.lastSuccessMs ? ordered(*s.lastSuccessMs) : nullptr},
          {"blocked", s.blocked},
          {"answerMs", s.answerMs ? ordered(*s.answerMs) : nullptr},
          {"pin", s.pin ? ordered(pin_text(*s.pin)) : nullptr}};
}

std::string encode_sites(const std::vector<Site>& sites) {
  auto list = nlohmann::ordered_json::array();
  for (const auto& s : sites) {
    // Names are keys, which are ASCII, so the strict dump cannot throw.
    nlohmann::ordered_json e{{"site", s.name},
                             {"strategy", hello::to_string(s.strategy)},
                             {"lastSuccess", s.lastSuccessMs ? nlohmann::ordered_json(*s.lastSuccessMs) : nullptr},
                             {"blocked", s.blocked}};
    if (s.answerMs) e["answerMs"] = *s.answerMs;
    if (s.pin) e["pin"] = pin_text(*s.pin);
    list.push_back(std::move(e));
  }
  return nlohmann::ordered_json{{"version", file_version}, {"sites", std::move(list)}}.dump(
             -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) +
         "\n";
}

namespace {

// One member of a file entry: what it must hold, and where it goes.
struct Member {
  std::string_view key;
  bool required;
  bool (*read)(const json& value, Site& into);
};

bool read_name(const json& v, Site& s) {
  if (!v.is_string() || !is_site_key(v.get_ref<const std::string&>())) return false;
  s.name = v.get<std::string>();
  return true;
}

bool read_strategy(const json& v, Site& s) {
  if (!v.is_string()) return false;
  const auto parsed = hello::parse_strategy(v.get_ref<const std::string&>());
  if (!parsed || *parsed == SplitStrategy::automatic) return false;
  s.strategy = *parsed;
  return true;
}

bool read_last_success(const json& v, Site& s) {
  if (v.is_null()) return true;
  if (!v.is_number_unsigned()) return false;
  s.lastSuccessMs = v.get<std::uint64_t>();
  return true;
}

bool read_blocked(const json& v, Site& s) {
  if (!v.is_number_unsigned() || v.get<std::uint64_t>() > 1) return false;
  s.blocked = v.get<unsigned>();
  return true;
}

bool read_answer(const json& v, Site& s) {
  if (!v.is_number_unsigned() || v.get<std::uint64_t>() == 0 ||
      v.get<std::uint64_t>() > static_cast<std::uint64_t>(last_try_wait.count()))
    return false;
  s.answerMs = v.get<std::uint32_t>();
  return true;
}

bool read_pin(const json& v, Site& s) {
  if (!v.is_string()) return false;
  s.pin = parse_pin(v.get_ref<const std::string&>());
  return s.pin.has_value();
}

// A new member of the record is one more row, optional so older files still read.
constexpr Member members[] = {
    {"site", true, read_name},       {"strategy", true, read_strategy}, {"lastSuccess", true, read_last_success},
    {"blocked", true, read_blocked}, {"answerMs", false, read_answer},  {"pin", false, read_pin},
};

result<Site> decode_entry(const json& e) {
  if (!e.is_object()) return fail("not a site entry");
  Site s;
  std::size_t known = 0;
  for (const auto& m : members) {
    auto it = e.find(m.key);
    if (it == e.end()) {
      if (m.required) return fail("not a site entry");
      continue;
    }
    ++known;
    if (!m.read(*it, s)) return fail("bad " + std::string(m.key));
  }
  if (known != e.size()) return fail("not a site entry");
  return s;
}

}  // namespace

result<std::vector<Site>> decode_sites(std::string_view text) {
  auto parsed = parse_strict(text);
  if (!parsed) return fail("not JSON");
  const json& doc = *parsed;
  if (!doc.is_object() || doc.size() != 2 || !doc.contains("version") || !doc.contains("sites"))
    return fail("not a site list");
  if (doc["version"] != file_version) return fail("unknown version");
  const auto& list = doc["sites"];
  if (!list.is_array() || list.size() > SiteTable::capacity) return fail("not a site list");
  std::vector<Site> out;
  for (const auto& e : list) {
    auto site = decode_entry(e);
    if (!site) return std::move(site).take_error();
    out.push_back(std::move(*site));
  }
  return out;
}

std::optional<std::filesystem::path> default_sites_file() {
  auto base = xdg_state_home();
  if (!base) return std::nullopt;
  return *base / "halvane" / "sites.json";
}

SiteMemory::SiteMemory(std::optional<std::filesystem::path> file, SaveTiming timing)
    : timing_(std::move(timing)), file_(std::move(file)) {
  if (!file_) return;
  auto read = read_file(*file_);
  if (!read)
    set_aside(*file_);
  else if (*read)
    table_ = SiteTable::from(std::move(**read));
  count_pins();
}

void SiteMemory::count_pins() {
  any_pin_.store(std::ranges::any_of(table_.sites(), [](const Site& s) { return s.pin.has_value(); }),
                 std::memory_order_relaxed);
}

bool SiteMemory::pin(std::string_view site, std::optional<Pin> pin) {
  const auto key = site_key(site);
  if (!key) return false;
  std::lock_guard lock(mutex_);
  table_.pin(*key, pin);
  changed(*key, false, true);
  count_pins();
  return true;
}

std::optional<Pin> SiteMemory::pin_for(std::string_view site) const {
  // Most runs pin nothing: their connections never take the lock for it.
  if (!any_pin_.load(std::memory_order_relaxed)) return std::nullopt;
  std::lock_guard lock(mutex_);
  const Site* s = table_.find(site);
  return s ? s->pin : std::nullopt;
}

SiteMemory::TimePoint SiteMemory::now() const {
  return timing_.clock ? timing_.clock() : std::chrono::steady_clock::now();
}

void SiteMemory::changed(std::string_view site, bool forgotten, bool timed) {
  ++version_;
  if (timed) timed_version_ = version_;
  auto& mark = forgotten ? forgotten_ : touched_;
  auto& unmark = forgotten ? touched_ : forgotten_;
  if (auto it = unmark.find(site); it != unmark.end()) unmark.erase(it);
  mark.insert_or_assign(std::string(site), version_);
}

std::optional<Site> SiteMemory::find(std::string_view site) const {
  std::lock_guard lock(mutex_);
  const Site* s = table_.find(site);
  return s ? std::optional(*s) : std::nullopt;
}

std::optional<SplitStrategy> SiteMemory::strategy_for(std::string_view site) const {
  std::lock_guard lock(mutex_);
  return table_.strategy_for(site);
}

void SiteMemory::succeeded(std::string_view site, SplitStrategy strategy, std::uint64_t now_ms, milliseconds took) {
  std::lock_guard lock(mutex_);
  const Site* known = std::as_const(table_).find(site);
  auto before = known ? std::optional(*known) : std::nullopt;
  if (!table_.succeeded(site, strategy, now_ms, took)) return;
  // Only a new time: written with the next change, or at the stop.
  if (before) before->lastSuccessMs = now_ms;
  changed(site, false, before != *std::as_const(table_).find(site));
}

bool SiteMemory::blocked(std::string_view site) {
  std::lock_guard lock(mutex_);
  if (!std::as_const(table_).find(site)) return false;
  const bool forgotten = table_.blocked(site);
  changed(site, forgotten, true);
  return forgotten;
}

void SiteMemory::forget(std::optional<std::string_view> site) {
  std::lock_guard lock(mutex_);
  if (!site) {
    table_.forget_all();
    timed_version_ = ++version_;
    touched_.clear();
    forgotten_.clear();
    forgot_all_ = version_;
  } else if (auto key = site_key(*site)) {
    // Also when only another engine's save holds it: the file drops it too.
    table_.forget(*key);
    changed(*key, true, true);
  }
  count_pins();
}

std::vector<Site> SiteMemory::sites() const {
  std::lock_guard lock(mutex_);
  return table_.sites();
}

std::size_t SiteMemory::size() const {
  std::lock_guard lock(mutex_);
  return table_.sites().size();
}

std::optional<milliseconds> SiteMemory::save_wait() {
  std::lock_guard lock(mutex_);
  if (!file_ || timed_version_ <= saved_version_) return std::nullopt;
  const auto t = now();
  const auto due = last_write_ ? *last_write_ + timing_.interval : t;
  if (t >= due) {
    if (queued_) return std::nullopt;
    queued_ = true;
    return milliseconds(0);
  }
  if (timer_set_ || queued_) return std::nullopt;
  timer_set_ = true;
  return std::chrono::ceil<milliseconds>(due - t);
}

std::optional<milliseconds> SiteMemory::save_due(bool timer) {
  std::lock_guard saving(save_mutex_);
  {
    std::lock_guard lock(mutex_);
    (timer ? timer_set_ : queued_) = false;
    if (!file_ || timed_version_ <= saved_version_) return std::nullopt;
    const auto t = now();
    if (last_write_ && t < *last_write_ + timing_.interval) {
      if (timer_set_) return std::nullopt;
      timer_set_ = true;
      return std::chrono::ceil<milliseconds>(*last_write_ + timing_.interval - t);
    }
  }
  if (write()) return std::nullopt;
  // Tried again an interval on, if nothing else asks first.
  std::lock_guard lock(mutex_);
  if (timer_set_) return std::nullopt;
  timer_set_ = true;
  return timing_.interval;
}

void SiteMemory::save() {
  std::lock_guard saving(save_mutex_);
  write();
}

bool SiteMemory::write() {
  if (!file_) return true;
  std::vector<Site> mine;
  std::uint64_t version = 0;
  const auto changes_after = [this](std::uint64_t v) {
    Changes c;
    for (const auto& [name, at] : touched_)
      if (at > v) c.touched.insert(name);
    for (const auto& [name, at] : forgotten_)
      if (at > v) c.forgotten.insert(name);
    c.forgot_all = forgot_all_ && *forgot_all_ > v;
    return c;
  };
  Changes changes;
  {
    std::lock_guard lock(mutex_);
    if (version_ == saved_version_) return true;
    version = version_;
    mine = table_.sites();
    changes = changes_after(0);
    // A failed write too: the next try waits its interval.
    last_write_ = now();
  }
  FolderLock folder(file_->parent_path());
  // What another engine saved meanwhile is kept, unless this one changed it since.
  std::vector<Site> merged = mine;
  if (auto on_disk = read_file(*file_); !on_disk)
    set_aside(*file_);
  else if (*on_disk)
    merged = merge(**on_disk, mine, changes);
  if (auto failed = replace_file(*file_, encode_sites(merged), 0600);
      failed && failed->step != ReplaceFailure::Step::sync_folder)
    return false;
  std::lock_guard lock(mutex_);
  saved_version_ = version;
  std::erase_if(touched_, [&](const auto& e) { return e.second <= version; });
  std::erase_if(forgotten_, [&](const auto& e) { return e.second <= version; });
  if (forgot_all_ && *forgot_all_ <= version) forgot_all_.reset();
  // The table takes what the other engine saved, and keeps what changed here since.
  table_ = SiteTable::from(merge(merged, table_.sites(), changes_after(version)));
  count_pins();
  return true;
}

}  // namespace halvane::sites
