#include "bypass/sites/search.hpp"

#include <array>

#include "bypass/sites/schedule.hpp"
#include "bypass/sites/sites.hpp"

namespace halvane::sites {
namespace {

// The decoy's other forms come after its usual one: each helps only where
// that one's hop limit or signature is what fails.
constexpr std::array<SplitStrategy, 8> searched{
    SplitStrategy::sni_middle, SplitStrategy::tls_record, SplitStrategy::oob,       SplitStrategy::disorder,
    SplitStrategy::decoy,      SplitStrategy::decoy_md5,  SplitStrategy::decoy_ttl, SplitStrategy::sni_start};

}  // namespace

std::vector<SplitStrategy> search_order(std::optional<SplitStrategy> remembered) {
  std::vector<SplitStrategy> order;
  const bool known = remembered && std::ranges::find(searched, *remembered) != searched.end();
  if (known) order.push_back(*remembered);
  for (auto s : searched)
    if (!known || s != *remembered) order.push_back(s);
  return order;
}

Search::Search(std::vector<SplitStrategy> order, bool remembered, std::optional<std::uint32_t> answer_ms)
    : order_(std::move(order)), remembered_(remembered), answer_ms_(answer_ms) {}

milliseconds Search::wait_of(std::size_t i) const {
  return i == 0 && remembered_ ? remembered_wait(answer_ms_) : try_wait;
}

// A remembered slow server gets the time it needed before a second try joins.
milliseconds Search::stagger_of(std::size_t i) const {
  if (i == 0 && remembered_ && answer_ms_) return milliseconds(*answer_ms_) + stagger;
  return stagger;
}

std::size_t Search::open() const {
  return static_cast<std::size_t>(std::ranges::count(tries_, Outcome::open, &Try::outcome));
}

bool Search::over() const { return winner_ || handed_ || (open() == 0 && !more_to_start()); }

std::optional<std::size_t> Search::start(time_point now) {
  if (winner_ || handed_ || !more_to_start() || open() >= most_open) return std::nullopt;
  const std::size_t newest = tries_.size() - 1;
  const bool due =
      tries_.empty() || tries_[newest].outcome != Outcome::open || now >= tries_[newest].started + stagger_of(newest);
  if (!due) return std::nullopt;
  tries_.push_back(Try{order_[tries_.size()], Outcome::open, now});
  return tries_.size() - 1;
}

std::optional<std::size_t> Search::give_up(time_point now) {
  if (winner_ || handed_) return std::nullopt;
  const bool need_room = more_to_start() && open() >= most_open;
  for (std::size_t i = 0; i < tries_.size(); ++i) {
    auto& t = tries_[i];
    if (t.outcome != Outcome::open || !t.written) continue;
    if (now >= *t.written + last_try_wait || (need_room && now >= *t.written + wait_of(i))) {
      t.outcome = Outcome::silent;
      return i;
    }
  }
  return std::nullopt;
}

Search::time_point Search::next_check() const {
  auto next = time_point::max();
  if (over()) return next;
  const bool need_room = more_to_start() && open() >= most_open;
  if (more_to_start() && !need_room && !tries_.empty() && tries_.back().outcome == Outcome::open)
    next = std::min(next, tries_.back().started + stagger_of(tries_.size() - 1));
  for (std::size_t i = 0; i < tries_.size(); ++i) {
    const auto& t = tries_[i];
    if (t.outcome != Outcome::open || !t.written) continue;
    next = std::min(next, *t.written + (need_room ? wait_of(i) : last_try_wait));
  }
  return next;
}

void Search::written(std::size_t i, time_point now) {
  if (i < tries_.size()) tries_[i].written = now;
}

void Search::close_others(std::size_t keep) {
  for (std::size_t j = 0; j < tries_.size(); ++j)
    if (j != keep && tries_[j].outcome == Outcome::open) tries_[j].outcome = Outcome::closed;
}

void Search::answered(std::size_t i, time_point now) {
  if (over() || i >= tries_.size() || tries_[i].outcome != Outcome::open) return;
  tries_[i].outcome = Outcome::answered;
  winner_ = i;
  const auto from = tries_[i].written.value_or(tries_[i].started);
  answer_time_ = std::chrono::duration_cast<milliseconds>(now - from);
  close_others(i);
}

void Search::handed_over(std::size_t i) {
  if (over() || i >= tries_.size()) return;
  handed_ = true;
  close_others(i);
}

void Search::ended(std::size_t i, Outcome outcome) {
  if (i >= tries_.size() || tries_[i].outcome != Outcome::open) return;
  tries_[i].outcome = outcome;
  if (outcome == Outcome::failed) stopped_ = true;
}

std::string Search::tried() const {
  std::string out;
  for (const auto& t : tries_) out += (out.empty() ? "" : ", ") + std::string(hello::to_string(t.strategy));
  return out;
}

void learn(const Search& search, std::string_view server_name, const std::shared_ptr<SiteMemory>& memory,
           std::uint64_t now_ms, const boost::asio::any_io_executor& io, boost::asio::thread_pool& local) {
  const auto site = site_key(server_name);
  if (!site || !search.over()) return;
  if (const auto w = search.winner()) {
    memory->succeeded(*site, search.tries()[*w].strategy, now_ms, search.answer_time());
  } else {
    const auto& tries = search.tries();
    const bool blocked = !tries.empty() && std::ranges::all_of(tries, [](const Search::Try& t) {
      return t.outcome == Search::Outcome::reset || t.outcome == Search::Outcome::silent;
    });
    if (!blocked) return;
    memory->blocked(*site);
  }
  save_soon(memory, io, local);
}

}  // namespace halvane::sites
