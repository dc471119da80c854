#pragma once
// IP packets as the TUN device carries them: what arrives is read without
// sockets, and the few packets the stack writes itself (relayed UDP, port
// unreachable, a reset for a refused connection) are built here.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace halvane::launcher::packet {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t proto_tcp = 6;
inline constexpr std::uint8_t proto_udp = 17;

inline constexpr std::uint8_t tcp_fin = 0x01;
inline constexpr std::uint8_t tcp_syn = 0x02;
inline constexpr std::uint8_t tcp_rst = 0x04;
inline constexpr std::uint8_t tcp_ack = 0x10;

// An IPv4 address uses the first 4 bytes.
struct Address {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};
  std::size_t size() const { return v6 ? 16 : 4; }
  auto operator<=>(const Address&) const = default;
};

struct Endpoint {
  Address address;
  std::uint16_t port = 0;
  auto operator<=>(const Endpoint&) const = default;
};

// The headers of one packet. Ports, sequence number and flags are read for
// TCP and UDP only, and not in fragments.
struct Parsed {
  std::uint8_t protocol = 0;  // after IPv6 extension headers
  Endpoint src, dst;
  std::size_t l4_offset = 0;  // where the TCP/UDP header starts
  std::size_t l4_size = 0;    // that header and its payload
  bool fragment = false;
  std::uint8_t tcp_flags = 0;
  std::uint32_t tcp_seq = 0;
  std::size_t tcp_payload = 0;
};

// None: not a well-formed IPv4 or IPv6 packet.
std::optional<Parsed> parse(std::span<const std::uint8_t> packet);

// One UDP datagram in an IP packet, checksums filled in.
Bytes udp_packet(const Endpoint& from, const Endpoint& to, std::span<const std::uint8_t> payload);

// ICMP (IPv4) or ICMPv6 "port unreachable" for `offending`, sent as if by its destination.
Bytes port_unreachable(std::span<const std::uint8_t> offending, const Parsed& parsed);

// The reset a closed port answers a SYN with.
Bytes tcp_reset(const Parsed& syn);

// The MSS option of a TCP segment (a SYN's), if it has one.
std::optional<std::uint16_t> mss_option(std::span<const std::uint8_t> packet, const Parsed& parsed);

// Writes `mss` into the MSS option of a TCP segment and mends its checksum;
// false when it has no such option.
bool set_mss_option(std::span<std::uint8_t> packet, const Parsed& parsed, std::uint16_t mss);

// "1.2.3.4" or "2001:db8::1".
std::string to_string(const Address& a);
std::optional<Address> address_from_string(const std::string& text);

}  // namespace halvane::launcher::packet
