#pragma once
// What the inside of a covered program looks like: the TUN device's name,
// its addresses and the resolver's. The packet stack answers as everything
// beyond them.
namespace halvane::launcher::inside {
inline constexpr const char* tun_name = "hv0";
inline constexpr const char* address_v4 = "198.18.0.1";         // /32, default route out of the device
inline constexpr const char* address_v6 = "fd48:616c:7661::1";  // /128, likewise
inline constexpr const char* dns_v4 = "198.18.0.2";             // the inside resolver configuration's only server
inline constexpr int mtu = 1500;
}  // namespace halvane::launcher::inside
