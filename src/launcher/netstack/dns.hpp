#pragma once
// Names asked of the inside's resolver get addresses from a pool of fake
// IPv4 addresses, each mapped back to its name when a connection to it
// reaches the stack, so that the engine resolves the name itself.
#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace halvane::launcher::dns {

using Bytes = std::vector<std::uint8_t>;

// 198.18.1.0 to 198.19.255.254, past the inside's own addresses in 198.18.0.0/24.
inline constexpr std::uint32_t pool_first = 0xC6120100;
inline constexpr std::uint32_t pool_last = 0xC613FFFE;

// Threads: one at a time.
class FakePool {
 public:
  // `capacity`: names held at once, at most the pool's size.
  explicit FakePool(std::size_t capacity);

  // The address (host order) for `name`, lower case, no final dot. A name
  // already held keeps its address; when the pool is full, the name used
  // least recently gives up its address.
  std::uint32_t address_for(const std::string& name);
  // The name an address stands for; counts as a use.
  std::optional<std::string> name_for(std::uint32_t address);
  static bool in_pool(std::uint32_t address) { return address >= pool_first && address <= pool_last; }
  std::size_t size() const { return by_name_.size(); }

 private:
  struct Entry {
    std::string name;
    std::uint32_t address;
  };
  std::size_t capacity_;
  std::list<Entry> recent_;  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> by_name_;
  std::vector<std::list<Entry>::iterator> by_index_;
};

// Seconds an answer may be kept: short, so a reused address is asked again soon.
inline constexpr std::uint32_t answer_ttl = 30;

// The reply to one DNS query message (UDP payload, or one TCP frame without
// its length). A: a fake address; AAAA and other types: no records, so
// programs use the IPv4 answer; PTR of a pool address: its name. None: not a
// query (a reply, or shorter than a header), dropped.
std::optional<Bytes> answer(std::span<const std::uint8_t> query, FakePool& pool);

}  // namespace halvane::launcher::dns
