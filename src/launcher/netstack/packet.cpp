#include "launcher/netstack/packet.hpp"

#include <arpa/inet.h>

#include <algorithm>

namespace halvane::launcher::packet {
namespace {

std::uint16_t get16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}
std::uint32_t get32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) << 24 | static_cast<std::uint32_t>(b[at + 1]) << 16 |
         static_cast<std::uint32_t>(b[at + 2]) << 8 | b[at + 3];
}
void put16(Bytes& b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  put16(b, at, v >> 16);
  put16(b, at + 2, v & 0xffff);
}

std::uint32_t sum(std::span<const std::uint8_t> b, std::uint32_t acc = 0) {
  std::size_t i = 0;
  for (; i + 1 < b.size(); i += 2) acc += get16(b, i);
  if (i < b.size()) acc += static_cast<std::uint32_t>(b[i]) << 8;
  return acc;
}
std::uint16_t fold(std::uint32_t acc) {
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  return static_cast<std::uint16_t>(~acc);
}

// The pseudo header of TCP, UDP and ICMPv6 checksums.
std::uint32_t pseudo(const Address& src, const Address& dst, std::uint8_t protocol, std::size_t length) {
  std::uint32_t acc = sum(std::span(src.bytes.data(), src.size())) + sum(std::span(dst.bytes.data(), dst.size()));
  return acc + protocol + static_cast<std::uint32_t>(length >> 16) + static_cast<std::uint32_t>(length & 0xffff);
}

// An IP header for `payload` bytes of `protocol`; the payload follows at the returned size.
Bytes ip_header(const Address& src, const Address& dst, std::uint8_t protocol, std::size_t payload) {
  if (src.v6) {
    Bytes b(40 + payload);
    b[0] = 0x60;
    put16(b, 4, static_cast<std::uint32_t>(payload));
    b[6] = protocol;
    b[7] = 64;
    std::copy_n(src.bytes.begin(), 16, b.begin() + 8);
    std::copy_n(dst.bytes.begin(), 16, b.begin() + 24);
    return b;
  }
  Bytes b(20 + payload);
  b[0] = 0x45;
  put16(b, 2, static_cast<std::uint32_t>(20 + payload));
  put16(b, 6, 0x4000);  // don't fragment
  b[8] = 64;
  b[9] = protocol;
  std::copy_n(src.bytes.begin(), 4, b.begin() + 12);
  std::copy_n(dst.bytes.begin(), 4, b.begin() + 16);
  put16(b, 10, fold(sum(std::span(b.data(), 20))));
  return b;
}

std::size_t header_size(const Address& a) { return a.v6 ? 40 : 20; }

}  // namespace

std::optional<Parsed> parse(std::span<const std::uint8_t> p) {
  Parsed out;
  if (p.empty()) return std::nullopt;
  std::size_t end = 0;
  std::size_t at = 0;
  const int version = p[0] >> 4;
  if (version == 4) {
    if (p.size() < 20) return std::nullopt;
    const std::size_t ihl = (p[0] & 0x0f) * 4u;
    end = get16(p, 2);
    if (ihl < 20 || end < ihl || end > p.size()) return std::nullopt;
    out.fragment = (get16(p, 6) & 0x3fff) != 0;  // more fragments, or an offset
    out.protocol = p[9];
    std::copy_n(p.begin() + 12, 4, out.src.address.bytes.begin());
    std::copy_n(p.begin() + 16, 4, out.dst.address.bytes.begin());
    at = ihl;
  } else if (version == 6) {
    if (p.size() < 40) return std::nullopt;
    end = 40u + get16(p, 4);
    if (end > p.size()) return std::nullopt;
    out.src.address.v6 = out.dst.address.v6 = true;
    std::copy_n(p.begin() + 8, 16, out.src.address.bytes.begin());
    std::copy_n(p.begin() + 24, 16, out.dst.address.bytes.begin());
    std::uint8_t next = p[6];
    at = 40;
    // Hop-by-hop, routing and destination options are skipped; a fragment header ends the walk.
    while (next == 0 || next == 43 || next == 60 || next == 44) {
      if (at + 8 > end) return std::nullopt;
      if (next == 44) {
        out.fragment = true;
        next = p[at];
        at += 8;
        break;
      }
      const std::size_t len = (p[at + 1] + 1u) * 8u;
      next = p[at];
      at += len;
    }
    out.protocol = next;
  } else {
    return std::nullopt;
  }
  if (at > end) return std::nullopt;
  out.l4_offset = at;
  out.l4_size = end - at;
  if (out.fragment) return out;
  if (out.protocol == proto_udp) {
    if (out.l4_size < 8) return std::nullopt;
    out.src.port = get16(p, at);
    out.dst.port = get16(p, at + 2);
    const std::size_t len = get16(p, at + 4);
    if (len < 8 || len > out.l4_size) return std::nullopt;
    out.l4_size = len;
  } else if (out.protocol == proto_tcp) {
    if (out.l4_size < 20) return std::nullopt;
    const std::size_t offset = (p[at + 12] >> 4) * 4u;
    if (offset < 20 || offset > out.l4_size) return std::nullopt;
    out.src.port = get16(p, at);
    out.dst.port = get16(p, at + 2);
    out.tcp_seq = get32(p, at + 4);
    out.tcp_flags = p[at + 13];
    out.tcp_payload = out.l4_size - offset;
  }
  return out;
}

Bytes udp_packet(const Endpoint& from, const Endpoint& to, std::span<const std::uint8_t> payload) {
  const std::size_t len = 8 + payload.size();
  Bytes b = ip_header(from.address, to.address, proto_udp, len);
  const std::size_t at = header_size(from.address);
  put16(b, at, from.port);
  put16(b, at + 2, to.port);
  put16(b, at + 4, static_cast<std::uint32_t>(len));
  std::copy(payload.begin(), payload.end(), b.begin() + static_cast<std::ptrdiff_t>(at + 8));
  std::uint16_t c = fold(sum(std::span(b.data() + at, len), pseudo(from.address, to.address, proto_udp, len)));
  put16(b, at + 6, c == 0 ? 0xffff : c);
  return b;
}

Bytes port_unreachable(std::span<const std::uint8_t> offending, const Parsed& parsed) {
  const bool v6 = parsed.src.address.v6;
  // IPv4: the offending header and 8 bytes past it; IPv6: as much as fits in the minimum MTU.
  const std::size_t quoted = v6 ? std::min<std::size_t>(offending.size(), 1280 - 40 - 8)
                                : std::min<std::size_t>(offending.size(), parsed.l4_offset + 8);
  const std::size_t len = 8 + quoted;
  const std::uint8_t protocol = v6 ? 58 : 1;
  Bytes b = ip_header(parsed.dst.address, parsed.src.address, protocol, len);
  const std::size_t at = header_size(parsed.dst.address);
  b[at] = v6 ? 1 : 3;      // destination unreachable
  b[at + 1] = v6 ? 4 : 3;  // port unreachable
  std::copy_n(offending.begin(), quoted, b.begin() + static_cast<std::ptrdiff_t>(at + 8));
  const std::uint32_t acc = v6 ? pseudo(parsed.dst.address, parsed.src.address, protocol, len) : 0;
  put16(b, at + 2, fold(sum(std::span(b.data() + at, len), acc)));
  return b;
}

Bytes tcp_reset(const Parsed& syn) {
  Bytes b = ip_header(syn.dst.address, syn.src.address, proto_tcp, 20);
  const std::size_t at = header_size(syn.dst.address);
  put16(b, at, syn.dst.port);
  put16(b, at + 2, syn.src.port);
  put32(b, at + 8, syn.tcp_seq + 1 + static_cast<std::uint32_t>(syn.tcp_payload));
  b[at + 12] = 5 << 4;
  b[at + 13] = tcp_rst | tcp_ack;
  put16(b, at + 16, fold(sum(std::span(b.data() + at, 20), pseudo(syn.dst.address, syn.src.address, proto_tcp, 20))));
  return b;
}

namespace {
// Where the MSS option's value sits in the TCP header; 0: none.
std::size_t mss_at(std::span<const std::uint8_t> p, const Parsed& h) {
  if (h.protocol != proto_tcp || h.fragment) return 0;
  const std::size_t end = h.l4_offset + (p[h.l4_offset + 12] >> 4) * 4u;
  for (std::size_t at = h.l4_offset + 20; at < end;) {
    const std::uint8_t kind = p[at];
    if (kind == 0) break;
    if (kind == 1) {
      ++at;
      continue;
    }
    if (at + 1 >= end || p[at + 1] < 2 || at + p[at + 1] > end) break;
    if (kind == 2 && p[at + 1] == 4) return at + 2;
    at += p[at + 1];
  }
  return 0;
}
}  // namespace

std::optional<std::uint16_t> mss_option(std::span<const std::uint8_t> packet, const Parsed& parsed) {
  const std::size_t at = mss_at(packet, parsed);
  if (at == 0) return std::nullopt;
  return get16(packet, at);
}

bool set_mss_option(std::span<std::uint8_t> packet, const Parsed& parsed, std::uint16_t mss) {
  const std::size_t at = mss_at(packet, parsed);
  if (at == 0) return false;
  // RFC 1624: HC' = ~(~HC + ~m + m')
  const std::size_t sum_at = parsed.l4_offset + 16;
  std::uint32_t acc = static_cast<std::uint16_t>(~get16(packet, sum_at));
  acc += static_cast<std::uint16_t>(~get16(packet, at));
  acc += mss;
  packet[at] = static_cast<std::uint8_t>(mss >> 8);
  packet[at + 1] = static_cast<std::uint8_t>(mss);
  const std::uint16_t c = fold(acc);
  packet[sum_at] = static_cast<std::uint8_t>(c >> 8);
  packet[sum_at + 1] = static_cast<std::uint8_t>(c);
  return true;
}

std::string to_string(const Address& a) {
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(a.v6 ? AF_INET6 : AF_INET, a.bytes.data(), text, sizeof text);
  return text;
}

std::optional<Address> address_from_string(const std::string& text) {
  Address a;
  if (::inet_pton(AF_INET, text.c_str(), a.bytes.data()) == 1) return a;
  a.v6 = true;
  if (::inet_pton(AF_INET6, text.c_str(), a.bytes.data()) == 1) return a;
  return std::nullopt;
}

}  // namespace halvane::launcher::packet
