// The packets the stack reads from the device and the few it writes itself.
#include "launcher/netstack/packet.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace halvane::launcher::packet;

Address addr(const std::string& text) { return *address_from_string(text); }

// The ones' complement sum of a region whose checksum is filled in: 0xffff when it is right.
std::uint32_t raw_sum(const Bytes& b, std::size_t from, std::size_t to, std::uint32_t acc = 0) {
  for (std::size_t i = from; i < to; i += 2) acc += (b[i] << 8) | (i + 1 < to ? b[i + 1] : 0);
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  return acc;
}
std::uint32_t pseudo_sum(const Parsed& p, std::uint8_t protocol) {
  Bytes ph;
  ph.insert(ph.end(), p.src.address.bytes.begin(), p.src.address.bytes.begin() + p.src.address.size());
  ph.insert(ph.end(), p.dst.address.bytes.begin(), p.dst.address.bytes.begin() + p.dst.address.size());
  ph.insert(ph.end(), {0, protocol, static_cast<std::uint8_t>(p.l4_size >> 8), static_cast<std::uint8_t>(p.l4_size)});
  return raw_sum(ph, 0, ph.size());
}
bool checksums_hold(const Bytes& b, std::uint8_t protocol) {
  auto p = parse(b);
  if (!p) return false;
  const bool ip_ok = p->src.address.v6 || raw_sum(b, 0, 20) == 0xffff;
  const std::uint32_t pseudo = (protocol == 1) ? 0 : pseudo_sum(*p, protocol);
  return ip_ok && raw_sum(b, p->l4_offset, p->l4_offset + p->l4_size, pseudo) == 0xffff;
}

// An IPv4 packet around `l4` (no checksums: the parser reads none).
Bytes v4(std::uint8_t protocol, Bytes l4, std::uint16_t frag = 0x4000) {
  Bytes b{0x45,
          0,
          0,
          0,
          0,
          0,
          static_cast<std::uint8_t>(frag >> 8),
          static_cast<std::uint8_t>(frag),
          64,
          protocol,
          0,
          0,
          10,
          0,
          0,
          1,
          192,
          0,
          2,
          7};
  const std::size_t total = 20 + l4.size();
  b[2] = static_cast<std::uint8_t>(total >> 8);
  b[3] = static_cast<std::uint8_t>(total);
  b.insert(b.end(), l4.begin(), l4.end());
  return b;
}
Bytes v6(std::uint8_t next, Bytes rest) {
  Bytes b(40);
  b[0] = 0x60;
  b[4] = static_cast<std::uint8_t>(rest.size() >> 8);
  b[5] = static_cast<std::uint8_t>(rest.size());
  b[6] = next;
  b[8] = 0xfd;
  b[23] = 1;
  b[24] = 0x20;
  b[25] = 0x01;
  b[39] = 2;
  b.insert(b.end(), rest.begin(), rest.end());
  return b;
}
const Bytes tcp_syn_header{0x9c, 0x40, 0x01, 0xbb, 0x11, 0x22, 0x33, 0x44, 0, 0,
                           0,    0,    0x50, 0x02, 0xff, 0xff, 0,    0,    0, 0};
const Bytes udp_header{0x30, 0x39, 0x00, 0x35, 0x00, 0x0c, 0, 0, 'q', 'u', 'e', 'r'};

std::string describe(const std::optional<Parsed>& p) {
  if (!p) return "none";
  std::string s = to_string(p->src.address) + ":" + std::to_string(p->src.port) + " > " + to_string(p->dst.address) +
                  ":" + std::to_string(p->dst.port) + " proto " + std::to_string(p->protocol) + " l4 " +
                  std::to_string(p->l4_offset) + "+" + std::to_string(p->l4_size);
  if (p->fragment) s += " fragment";
  if (p->protocol == proto_tcp) s += " flags " + std::to_string(p->tcp_flags) + " seq " + std::to_string(p->tcp_seq);
  return s;
}

TEST(packet, parse_table) {
  Bytes hop_by_hop{proto_udp, 0, 1, 4, 0, 0, 0, 0};
  hop_by_hop.insert(hop_by_hop.end(), udp_header.begin(), udp_header.end());
  Bytes truncated = v4(proto_tcp, tcp_syn_header);
  truncated.resize(30);
  Bytes short_udp = v4(proto_udp, udp_header);
  short_udp[20 + 5] = 40;  // UDP length past the packet
  Bytes long_offset = v4(proto_tcp, tcp_syn_header);
  long_offset[20 + 12] = 0xf0;  // data offset 60 in a 20-byte segment
  struct Case {
    std::string name;
    Bytes in;
    std::string want;
  };
  const Case cases[] = {
      {"tcp syn over IPv4", v4(proto_tcp, tcp_syn_header),
       "10.0.0.1:40000 > 192.0.2.7:443 proto 6 l4 20+20 flags 2 seq 287454020"},
      {"udp over IPv4", v4(proto_udp, udp_header), "10.0.0.1:12345 > 192.0.2.7:53 proto 17 l4 20+12"},
      {"udp over IPv6", v6(proto_udp, udp_header), "fd00::1:12345 > 2001::2:53 proto 17 l4 40+12"},
      {"IPv6 extension header skipped", v6(0, hop_by_hop), "fd00::1:12345 > 2001::2:53 proto 17 l4 48+12"},
      {"IPv4 fragment", v4(proto_udp, udp_header, 0x2000), "10.0.0.1:0 > 192.0.2.7:0 proto 17 l4 20+12 fragment"},
      {"total length past the bytes", truncated, "none"},
      {"udp length past the packet", short_udp, "none"},
      {"tcp header past the packet", long_offset, "none"},
      {"not IP", Bytes{0x10, 0, 0, 0}, "none"},
      {"empty", Bytes{}, "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(parse(c.in)), c.want) << c.name;
}

TEST(packet, udp_packets_carry_their_payload_with_valid_checksums) {
  const Bytes payload{'a', 'n', 's', 'w', 'e', 'r', '!'};
  for (const std::string from : {"198.18.0.2", "2001:db8::53"}) {
    const std::string to = from.find(':') == std::string::npos ? "198.18.0.1" : "fd48:616c:7661::1";
    const Bytes b = udp_packet({addr(from), 53}, {addr(to), 40000}, payload);
    EXPECT_EQ(describe(parse(b)), from + ":53 > " + to + ":40000 proto 17 l4 " +
                                      (from.find(':') == std::string::npos ? "20" : "40") + "+15");
    EXPECT_TRUE(checksums_hold(b, proto_udp)) << from;
    EXPECT_EQ(Bytes(b.end() - 7, b.end()), payload);
  }
}

TEST(packet, a_syn_is_answered_with_a_reset_that_acknowledges_it) {
  for (const Bytes& syn : {v4(proto_tcp, tcp_syn_header), v6(proto_tcp, tcp_syn_header)}) {
    const Bytes rst = tcp_reset(*parse(syn));
    const auto p = parse(rst);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->src, parse(syn)->dst);
    EXPECT_EQ(p->dst, parse(syn)->src);
    EXPECT_EQ(p->tcp_flags, tcp_rst | tcp_ack);
    const std::size_t at = p->l4_offset;
    const std::uint32_t ack =
        static_cast<std::uint32_t>(rst[at + 8]) << 24 | rst[at + 9] << 16 | rst[at + 10] << 8 | rst[at + 11];
    EXPECT_EQ(ack, 0x11223345u);
    EXPECT_TRUE(checksums_hold(rst, proto_tcp));
  }
}

TEST(packet, port_unreachable_quotes_the_datagram_it_refuses) {
  struct Case {
    std::string name;
    Bytes offending;
    std::uint8_t protocol, type, code;
    std::size_t quoted;
  };
  const Case cases[] = {
      {"ICMP", v4(proto_udp, udp_header), 1, 3, 3, 28},
      {"ICMPv6", v6(proto_udp, udp_header), 58, 1, 4, 52},
  };
  for (const auto& c : cases) {
    const auto o = parse(c.offending);
    const Bytes b = port_unreachable(c.offending, *o);
    const auto p = parse(b);
    ASSERT_TRUE(p) << c.name;
    EXPECT_EQ(p->protocol, c.protocol) << c.name;
    EXPECT_EQ(p->src.address, o->dst.address) << c.name;
    EXPECT_EQ(p->dst.address, o->src.address) << c.name;
    EXPECT_EQ(b[p->l4_offset], c.type) << c.name;
    EXPECT_EQ(b[p->l4_offset + 1], c.code) << c.name;
    EXPECT_EQ(Bytes(b.begin() + static_cast<std::ptrdiff_t>(p->l4_offset + 8), b.end()),
              Bytes(c.offending.begin(), c.offending.begin() + static_cast<std::ptrdiff_t>(c.quoted)))
        << c.name;
    EXPECT_TRUE(checksums_hold(b, c.protocol)) << c.name;
  }
}

// The stack tells the inside its own segment size in the SYN-ACK: the option is rewritten and the checksum still holds.
TEST(packet, the_mss_option_is_read_and_rewritten) {
  Bytes syn_ack = tcp_syn_header;
  syn_ack[12] = 0x60;  // 24 bytes of header: one option
  syn_ack[13] = tcp_syn | tcp_ack;
  syn_ack.insert(syn_ack.end(), {2, 4, 0x05, 0xb4});
  for (Bytes b : {v4(proto_tcp, syn_ack), v6(proto_tcp, syn_ack)}) {
    auto p = parse(b);
    ASSERT_TRUE(p);
    const std::uint32_t sum = raw_sum(b, p->l4_offset, b.size(), pseudo_sum(*p, proto_tcp));
    b[p->l4_offset + 16] = static_cast<std::uint8_t>(~sum >> 8);
    b[p->l4_offset + 17] = static_cast<std::uint8_t>(~sum);
    if (!p->src.address.v6) {
      const std::uint32_t ip = raw_sum(b, 0, 20);
      b[10] = static_cast<std::uint8_t>(~ip >> 8);
      b[11] = static_cast<std::uint8_t>(~ip);
    }
    ASSERT_TRUE(checksums_hold(b, proto_tcp));
    EXPECT_EQ(mss_option(b, *p), 1460);
    EXPECT_TRUE(set_mss_option(b, *p, 61440));
    EXPECT_EQ(mss_option(b, *parse(b)), 61440);
    EXPECT_TRUE(checksums_hold(b, proto_tcp));
  }
  Bytes plain = v4(proto_tcp, tcp_syn_header);
  EXPECT_EQ(mss_option(plain, *parse(plain)), std::nullopt);
  EXPECT_FALSE(set_mss_option(plain, *parse(plain), 61440));
}

}  // namespace
