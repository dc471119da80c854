#pragma once
// A userspace TCP/IP stack over a TUN descriptor: every TCP flow becomes a
// SOCKS5 connection to the engine, names get addresses from a fake pool that
// maps them back, UDP to port 443 is refused and other UDP is relayed from
// the host.
#include <linux/if_tun.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "base/unique_fd.hpp"

namespace halvane::launcher {

// Inside addresses the launcher gives the TUN interface; the stack answers as everything beyond them.
inline constexpr const char* tun_name = "hv0";
inline constexpr const char* inside_v4 = "198.18.0.1";         // /32 on hv0, default route 0.0.0.0/0 dev hv0
inline constexpr const char* inside_v6 = "fd48:616c:7661::1";  // /128 on hv0, default route ::/0 dev hv0
inline constexpr const char* dns_v4 = "198.18.0.2";            // nameserver written into the inside resolv.conf
inline constexpr int tun_mtu = 65535;                          // the launcher gives hv0 this MTU
// How the launcher makes hv0. With a virtio header before each packet the
// stack can hand the inside's kernel TCP segments whose checksum it need not
// compute or verify (local delivery trusts a "checksum needed" packet).
inline constexpr short tun_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;

struct NetstackOptions {
  std::string socks_host = "127.0.0.1";  // the engine, reached from the outside namespace
  std::uint16_t socks_port = 18080;
  // Names the fake pool holds at once; the least recently used one is given
  // to a new name when it is full.
  std::size_t fake_pool_size = 65536;
  // A relayed UDP flow with no datagram either way for this long is closed.
  std::uint32_t udp_idle_seconds = 60;
};

struct NetstackStats {
  std::uint64_t tcp_flows, tcp_open, bytes_up, bytes_down, udp_flows, dns_queries;
};

class Netstack {
 public:
  // Takes any TUN descriptor (IFF_TUN | IFF_NO_PI, L3 packets, from any namespace; with IFF_VNET_HDR or
  // without), runs on its own thread.
  // Sockets to the engine and relayed UDP live in the network namespace of the calling thread.
  static result<std::unique_ptr<Netstack>> start(UniqueFd tun, NetstackOptions options);
  NetstackStats stats() const;  // any thread
  void stop();                  // idempotent; the destructor calls it
  ~Netstack();

  Netstack(const Netstack&) = delete;
  Netstack& operator=(const Netstack&) = delete;

  struct Impl;

 private:
  explicit Netstack(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace halvane::launcher
