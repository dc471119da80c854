/*
 * Answers DNS queries without asking any server: each name looked up is given an address from a
 * pool, and the pool can later turn that address back into the name. answer() checks and parses
 * one query, then takes an address from FakePool for an A or ANY question, or looks a name up in
 * it for a PTR one. The pool is bounded, and both lookups mark an entry as recently used, so the
 * name idle longest loses its address first.
 */
#include "launcher/netstack/dns.hpp"

#include <algorithm>

namespace halvane::launcher::dns {
namespace {

constexpr std::uint16_t type_a = 1, type_ptr = 12, type_any = 255;
constexpr std::uint8_t rcode_formerr = 1, rcode_notimp = 4, rcode_refused = 5;

bool name_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'; }

void put16(Bytes& b, std::uint32_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}

// The header of a reply to `query` with `rcode`, and the question copied when `question_end` > 12.
Bytes reply_head(std::span<const std::uint8_t> query, std::uint8_t rcode, std::size_t question_end,
                 std::uint16_t answers) {
  // The query must hold at least 12 bytes, and question_end must lie within it. What follows the
  // question is dropped, which is why the authority and additional counts are zeroed below.
  Bytes b(query.begin(), query.begin() + static_cast<std::ptrdiff_t>(std::max<std::size_t>(question_end, 12)));
  b[2] = static_cast<std::uint8_t>(0x80 | (query[2] & 0x79));  // QR, the opcode and RD kept
  b[3] = static_cast<std::uint8_t>(0x80 | rcode);              // RA
  b[4] = 0;
  b[5] = question_end > 12 ? 1 : 0;
  b[6] = static_cast<std::uint8_t>(answers >> 8);
  b[7] = static_cast<std::uint8_t>(answers);
  std::fill(b.begin() + 8, b.begin() + 12, 0);
  return b;
}

// "4.3.2.1.in-addr.arpa" → 1.2.3.4 (host order).
std::optional<std::uint32_t> reverse_v4(std::string_view name) {
  constexpr std::string_view suffix = ".in-addr.arpa";
  if (!name.ends_with(suffix)) return std::nullopt;
  name.remove_suffix(suffix.size());
  std::uint32_t out = 0;
  for (int i = 0; i < 4; ++i) {
    const std::size_t dot = name.find('.');
    const std::string_view part = name.substr(0, dot);
    if (part.empty() || part.size() > 3) return std::nullopt;
    unsigned v = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > 255) return std::nullopt;
    out |= v << (8 * i);
    // The text must run out at the fourth part exactly; three parts or five are no address.
    if ((dot == std::string_view::npos) != (i == 3)) return std::nullopt;
    if (dot != std::string_view::npos) name.remove_prefix(dot + 1);
  }
  return out;
}

void put_name(Bytes& b, const std::string& name) {
  std::size_t start = 0;
  while (start < name.size()) {
    std::size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    // One byte holds the length, which is enough because answer() gives the pool only names with
    // labels of 1 to 63 bytes.
    b.push_back(static_cast<std::uint8_t>(dot - start));
    b.insert(b.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
             name.begin() + static_cast<std::ptrdiff_t>(dot));
    start = dot + 1;
  }
  b.push_back(0);
}

}  // namespace

// At least one entry, so that a full pool has an oldest one to reuse, and no more than the address
// range holds.
FakePool::FakePool(std::size_t capacity)
    : capacity_(std::clamp<std::size_t>(capacity, 1, pool_last - pool_first + 1)) {}

std::uint32_t FakePool::address_for(const std::string& name) {
  if (auto it = by_name_.find(name); it != by_name_.end()) {
    recent_.splice(recent_.begin(), recent_, it->second);
    return it->second->address;
  }
  std::uint32_t address;
  if (by_name_.size() < capacity_) {
    // Addresses are handed out in order, so an entry's place in by_index_ is its address less
    // pool_first.
    address = pool_first + static_cast<std::uint32_t>(by_index_.size());
    recent_.push_front(Entry{name, address});
    by_index_.push_back(recent_.begin());
  } else {
    // The oldest list node is renamed in place and keeps its address. Splicing leaves list
    // iterators valid, so by_index_ needs no change; only the old name's key has to go.
    auto oldest = std::prev(recent_.end());
    by_name_.erase(oldest->name);
    oldest->name = name;
    address = oldest->address;
    recent_.splice(recent_.begin(), recent_, oldest);
  }
  by_name_.emplace(name, recent_.begin());
  return address;
}

std::optional<std::string> FakePool::name_for(std::uint32_t address) {
  if (!in_pool(address) || address - pool_first >= by_index_.size()) return std::nullopt;
  auto it = by_index_[address - pool_first];
  recent_.splice(recent_.begin(), recent_, it);
  return it->name;
}

std::optional<Bytes> answer(std::span<const std::uint8_t> q, FakePool& pool) {
  // A message that is itself a reply gets no answer, nor does one too short for a header.
  if (q.size() < 12 || (q[2] & 0x80) != 0) return std::nullopt;
  if (((q[2] >> 3) & 0x0f) != 0) return reply_head(q, rcode_notimp, 0, 0);
  if (q[4] != 0 || q[5] != 1) return reply_head(q, rcode_formerr, 0, 0);

  std::string name;
  std::size_t at = 12;
  bool valid = true;
  for (;;) {
    if (at >= q.size()) return reply_head(q, rcode_formerr, 0, 0);
    const std::size_t len = q[at++];
    if (len == 0) break;
    if (len > 63 || at + len > q.size()) return reply_head(q, rcode_formerr, 0, 0);  // compression too
    if (!name.empty()) name += '.';
    for (std::size_t i = 0; i < len; ++i) {
      char c = static_cast<char>(q[at + i]);
      // Lower case throughout, so "Example.COM" and "example.com" share one pool entry.
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      // A bad character is only noted here: parsing goes on to the end of the question, so that
      // the refusal can carry it.
      valid = valid && name_char(c);
      name += c;
    }
    at += len;
    if (name.size() > 253) return reply_head(q, rcode_formerr, 0, 0);
  }
  if (at + 4 > q.size()) return reply_head(q, rcode_formerr, 0, 0);
  const std::uint16_t type = static_cast<std::uint16_t>(q[at] << 8 | q[at + 1]);
  const std::uint16_t klass = static_cast<std::uint16_t>(q[at + 2] << 8 | q[at + 3]);
  const std::size_t question_end = at + 4;
  // Names the engine could not be handed over SOCKS are refused, not faked.
  if (klass != 1 || !valid) return reply_head(q, rcode_refused, question_end, 0);

  if (type == type_ptr) {
    auto address = reverse_v4(name);
    auto target = address ? pool.name_for(*address) : std::nullopt;
    if (!target) return reply_head(q, 0, question_end, 0);
    Bytes b = reply_head(q, 0, question_end, 1);
    // Built apart because its length is written before it: "example.com" takes 13 bytes, two
    // length bytes, ten letters and the closing zero.
    Bytes rdata;
    put_name(rdata, *target);
    b.insert(b.end(), {0xc0, 0x0c});
    put16(b, type_ptr);
    put16(b, 1);
    put16(b, answer_ttl >> 16);
    put16(b, answer_ttl & 0xffff);
    put16(b, static_cast<std::uint32_t>(rdata.size()));
    b.insert(b.end(), rdata.begin(), rdata.end());
    return b;
  }
  // Other types, AAAA among them, get a success with no answers rather than "no such name", which
  // would deny the A record as well.
  if ((type != type_a && type != type_any) || name.empty()) return reply_head(q, 0, question_end, 0);

  const std::uint32_t address = pool.address_for(name);
  Bytes b = reply_head(q, 0, question_end, 1);
  // A compression pointer to offset 12, where the question's name starts, stands for the owner
  // name.
  b.insert(b.end(), {0xc0, 0x0c});
  put16(b, type_a);
  put16(b, 1);
  put16(b, answer_ttl >> 16);
  put16(b, answer_ttl & 0xffff);
  put16(b, 4);
  put16(b, address >> 16);
  put16(b, address & 0xffff);
  return b;
}

}  // namespace halvane::launcher::dns
