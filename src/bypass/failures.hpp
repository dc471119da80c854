#pragma once
// What the engine keeps of connections that failed: the latest ones, in
// memory only (the host names are the user's business), and which sites got
// through, so the status can say what is going on rather than count.
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace halvane::bypass {

struct Try {
  std::string strategy;
  std::string outcome;              // "blocked"
  std::optional<std::uint64_t> ms;  // none when the try was not timed
  bool operator==(const Try&) const = default;
};

// One failed connection, read from its failure text.
struct Failure {
  std::optional<std::string> site;  // the host the text names, lowercased
  std::optional<std::uint16_t> port;
  std::string step;        // accept, request, resolve, connect, hello, relay
  std::string reason;      // the text itself
  std::string cause;       // dns, refused, timeout, reset, blocked, unreachable, tls, other
  std::uint64_t time = 0;  // Unix ms
  std::optional<std::string> strategy;
  std::vector<Try> tries;
  bool operator==(const Failure&) const = default;
};

// Pure: the step, cause, site, port and tries a failure text names. `strategy`
// is the run's; it is kept for the steps that used it (hello, relay).
Failure classify_failure(std::string_view text, std::string_view strategy);

nlohmann::ordered_json failure_json(const Failure& f);

// Threads: any; each call holds the lock for a few words' copy.
class FailureLog {
 public:
  static constexpr std::size_t capacity = 100;
  // Past this many distinct sites a run stops adding to its site counts.
  static constexpr std::size_t max_sites = 10'000;

  // A connection ended with `text`.
  void add(std::string_view text, std::string_view strategy, std::uint64_t now_ms);
  // A connection's tunnel opened to `host`.
  void reached(std::string_view host);
  // A new run: the list, the latest failure and the site counts start empty.
  void clear();

  std::optional<Failure> latest() const;
  std::vector<Failure> recent() const;  // most recent first
  std::size_t ok_sites() const;
  std::size_t failed_sites() const;

 private:
  mutable std::mutex mutex_;
  std::deque<Failure> recent_;  // guarded by mutex_, like the two below; newest first
  std::unordered_set<std::string> ok_;
  std::unordered_set<std::string> failed_;
};

}  // namespace halvane::bypass
