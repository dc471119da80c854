#pragma once
// How "auto" searches for a way past an inspector, per site: the order of its
// tries, how long each waits for the server's first byte, and what the site
// memory learns from the outcome. The proxy only runs the tries (writes a
// strategy, waits for an answer) and reports how each ended.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include "bypass/hello/strategy.hpp"

namespace halvane::sites {

using hello::SplitStrategy;
using std::chrono::milliseconds;

// How long a try waits for the server's first byte before its silence counts
// as a block: far above the ServerHello times of slow servers measured over
// loopback and real links, far below a browser's patience for six tries.
inline constexpr milliseconds try_wait{1500};
// The last try, and a fixed strategy's only one, have nothing else to try:
// they wait longer before they give up.
inline constexpr milliseconds last_try_wait{10000};

// What the first try at a remembered site waits: twice what its server
// needed and half a second, at least try_wait, at most last_try_wait.
inline milliseconds remembered_wait(std::optional<std::uint32_t> answer_ms) {
  if (!answer_ms) return try_wait;
  return std::clamp(milliseconds(2 * std::uint64_t{*answer_ms} + 500), try_wait, last_try_wait);
}

// The strategies "auto" tries for one site, in order: the remembered one
// first, then the rest of sni-middle, tls-record, oob, disorder, decoy,
// decoy-md5, decoy-ttl, sni-start. A remembered value that is not one of those (e.g. "fixed") is
// not tried.
std::vector<SplitStrategy> search_order(std::optional<SplitStrategy> remembered);

// One search's tries and when each starts and ends. A first visit on a
// silent path would cost a whole wait per blocked strategy; instead the next
// try starts while the last one still waits: once it has gone `stagger`
// without an answer (as Happy Eyeballs does for addresses), or at once when it
// was blocked. At most `most_open` are open at a time. No try ends because a
// later one started: a try ends when it is reset, when it has waited
// last_try_wait, or when a strategy not yet tried needs its place and it has
// waited its own wait (try_wait, or a remembered site's wait for its first
// try). So the try that answers wins, however late within last_try_wait.
// Pure: the caller runs the tries and reports what happened, with the time.
class Search {
 public:
  using clock = std::chrono::steady_clock;
  using time_point = clock::time_point;
  static constexpr milliseconds stagger{300};
  static constexpr std::size_t most_open = 3;

  enum class Outcome : std::uint8_t {
    open,      // started, not ended yet
    answered,  // the server's first byte came
    reset,     // reset, closed before any byte, or a write it refused
    silent,    // given up without an answer
    failed,    // the connection could not be opened: no further try starts
    closed,    // another try answered first, or the client went first
  };
  struct Try {
    SplitStrategy strategy;
    Outcome outcome = Outcome::open;
    time_point started{};
    std::optional<time_point> written{};  // the first flight is out: the wait runs from here
  };

  // `order`: the strategies, in turn. `remembered`: the first is the site's
  // remembered one, whose server took `answer_ms` when one is kept.
  explicit Search(std::vector<SplitStrategy> order, bool remembered = false,
                  std::optional<std::uint32_t> answer_ms = std::nullopt);

  // The try to start now, if one is due; ask again until none.
  std::optional<std::size_t> start(time_point now);
  // A try to give up now (it then counts as silent); ask again until none.
  std::optional<std::size_t> give_up(time_point now);
  // The earliest time start or give_up may have something without a report.
  time_point next_check() const;

  void written(std::size_t i, time_point now);
  // The first answer ends the search: every other open try counts as closed.
  void answered(std::size_t i, time_point now);
  // The client spoke first: `i` is kept for it, the others count as closed.
  void handed_over(std::size_t i);
  // `outcome`: reset or failed.
  void ended(std::size_t i, Outcome outcome);

  // An answer came, or the search was handed over, or every try has ended and none is due.
  bool over() const;
  std::optional<std::size_t> winner() const { return winner_; }
  // How long the winner's server took from its first flight to its answer.
  milliseconds answer_time() const { return answer_time_; }
  const std::vector<Try>& tries() const { return tries_; }
  std::size_t open() const;
  // "sni-middle, tls-record, …": the strategies started, in order.
  std::string tried() const;

 private:
  bool more_to_start() const { return !stopped_ && tries_.size() < order_.size(); }
  milliseconds wait_of(std::size_t i) const;
  milliseconds stagger_of(std::size_t i) const;
  void close_others(std::size_t keep);

  std::vector<SplitStrategy> order_;
  bool remembered_ = false;
  std::optional<std::uint32_t> answer_ms_;
  std::vector<Try> tries_;
  bool stopped_ = false;
  bool handed_ = false;
  std::optional<std::size_t> winner_;
  milliseconds answer_time_{0};
};

class SiteMemory;

// What the memory learns from a search that is over, saved soon after on
// `local`: the winner and its server's time, or, when every try was blocked,
// a block. A handed-over search and a name that cannot be a site teach
// nothing.
void learn(const Search& search, std::string_view server_name, const std::shared_ptr<SiteMemory>& memory,
           std::uint64_t now_ms, const boost::asio::any_io_executor& io, boost::asio::thread_pool& local);

}  // namespace halvane::sites
