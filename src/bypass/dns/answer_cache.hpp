#pragma once
// The answer cache of one DNS-over-HTTPS client: one entry per name and type,
// expiring with its TTL, least recently used dropped first. Not locked: the
// client guards it together with its table of queries in flight.
#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace halvane::dns {

// The outcome of one query (one name, one type).
struct TypeAnswer {
  enum class Kind : std::uint8_t { addresses, no_data, no_such_name, failed };
  Kind kind = Kind::failed;
  std::vector<boost::asio::ip::address> addresses;
  std::string error;                 // for failed
  std::optional<std::uint32_t> ttl;  // seconds; none: do not cache
};

// Threads: none of its own; the DNS-over-HTTPS client's lock guards it.
class AnswerCache {
 public:
  using Clock = std::chrono::steady_clock;
  using Entry = std::shared_ptr<const TypeAnswer>;

  explicit AnswerCache(std::size_t capacity) : capacity_(capacity) {}

  // The live entry for `key`, or null; an expired entry is dropped.
  Entry find(const std::string& key, Clock::time_point now);
  void insert(const std::string& key, Entry value, Clock::time_point expires);
  std::size_t size() const { return index_.size(); }

 private:
  struct Node {
    std::string key;
    Entry value;
    Clock::time_point expires;
  };
  std::size_t capacity_;
  std::list<Node> order_;  // most recently used first
  std::unordered_map<std::string, std::list<Node>::iterator> index_;
};

}  // namespace halvane::dns
