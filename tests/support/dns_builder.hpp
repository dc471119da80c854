/*
 * Turns readable records into the bytes of a DNS response. The record helpers encode their data at
 * once into an Rr; a test collects these in a Reply, and encode writes the header, one question
 * and the records in a single pass. The writers only append to the same buffer, so the order of
 * calls is the order on the wire. A host name or address that cannot be encoded throws
 * std::invalid_argument.
 */
#pragma once
// Crafts DNS answers for tests: records are written uncompressed unless a test
// pokes compression pointers in by hand.
#include <arpa/inet.h>

#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "bypass/dns/message.hpp"

namespace halvane::dns::testing {

using Bytes = std::vector<std::uint8_t>;

inline std::string wire(std::string_view host) {
  auto w = wire_name(host);
  if (!w) throw std::invalid_argument(w.error_text());
  return *w;
}

// High byte first, as DNS requires: 0x1234 is written as 12 34.
inline void put16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
inline void put32(Bytes& b, std::uint32_t v) {
  put16(b, static_cast<std::uint16_t>(v >> 16));
  put16(b, static_cast<std::uint16_t>(v));
}
inline void put_name(Bytes& b, std::string_view host) {
  std::string w = wire(host);
  b.insert(b.end(), w.begin(), w.end());
}

struct Rr {
  std::string name;
  std::uint16_t type;
  std::uint32_t ttl;
  Bytes rdata;
};

inline Rr a(std::string name, std::string_view ip, std::uint32_t ttl = 300) {
  Bytes rd(4);
  if (inet_pton(AF_INET, std::string(ip).c_str(), rd.data()) != 1) throw std::invalid_argument("bad ipv4");
  return {std::move(name), 1, ttl, rd};
}
inline Rr aaaa(std::string name, std::string_view ip, std::uint32_t ttl = 300) {
  Bytes rd(16);
  if (inet_pton(AF_INET6, std::string(ip).c_str(), rd.data()) != 1) throw std::invalid_argument("bad ipv6");
  return {std::move(name), 28, ttl, rd};
}
inline Rr cname(std::string name, std::string_view target, std::uint32_t ttl = 300) {
  Bytes rd;
  put_name(rd, target);
  return {std::move(name), 5, ttl, rd};
}
inline Rr soa(std::string zone, std::uint32_t ttl, std::uint32_t minimum) {
  Bytes rd;
  put_name(rd, "ns." + zone);
  put_name(rd, "hostmaster." + zone);
  // Four fixed numbers precede the minimum, which DNS places last; only that one and the record's
  // ttl can be chosen by a test.
  for (std::uint32_t v : {1u, 7200u, 900u, 1209600u}) put32(rd, v);
  put32(rd, minimum);
  return {std::move(zone), 6, ttl, rd};
}

struct Reply {
  std::uint16_t id = 0;
  std::uint16_t rcode = 0;
  std::string qname;
  std::uint16_t qtype = 1;
  std::vector<Rr> answers;
  std::vector<Rr> authority;
};

inline void put_rr(Bytes& b, const Rr& rr) {
  put_name(b, rr.name);
  put16(b, rr.type);
  put16(b, 1);
  put32(b, rr.ttl);
  // Taken from the data itself, so length and content agree up to 65535 bytes.
  put16(b, static_cast<std::uint16_t>(rr.rdata.size()));
  b.insert(b.end(), rr.rdata.begin(), rr.rdata.end());
}

inline Bytes encode(const Reply& r) {
  Bytes b;
  put16(b, r.id);
  // An rcode of 3 gives 0x8183. It must stay within 0 to 15, or it would change the flag bits
  // above it.
  put16(b, static_cast<std::uint16_t>(0x8180 | r.rcode));  // response, RD, RA
  put16(b, 1);
  put16(b, static_cast<std::uint16_t>(r.answers.size()));
  put16(b, static_cast<std::uint16_t>(r.authority.size()));
  put16(b, 0);
  put_name(b, r.qname);
  put16(b, r.qtype);
  put16(b, 1);
  for (const Rr& rr : r.answers) put_rr(b, rr);
  for (const Rr& rr : r.authority) put_rr(b, rr);
  return b;
}

}  // namespace halvane::dns::testing
