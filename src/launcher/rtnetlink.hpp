#pragma once
// The few route-netlink requests the launcher makes in its new network
// namespace: links up, addresses, default routes. It makes them itself: the
// program it starts runs without the capabilities an `ip` child would need.
#include <netinet/in.h>

#include <string>

#include "base/result.hpp"
#include "base/unique_fd.hpp"

namespace halvane::launcher {

// Threads: one at a time.
class Rtnetlink {
 public:
  static result<Rtnetlink> open();

  // Up, with `mtu` when it is not 0.
  result<void> link_up(int ifindex, unsigned mtu = 0);
  // Not tried for duplicates: the link is new, and a TUN device has no neighbours.
  result<void> add_address(int ifindex, const in_addr& address, int prefix);
  result<void> add_address(int ifindex, const in6_addr& address, int prefix);
  // 0.0.0.0/0 or ::/0 out of the link, with no gateway.
  result<void> add_default_route(int ifindex, int family);

 private:
  explicit Rtnetlink(UniqueFd fd) : fd_(std::move(fd)) {}
  // Sends one request and waits for its acknowledgement: the kernel's errno, 0 on success.
  int request(void* message, unsigned length);

  UniqueFd fd_;
  unsigned sequence_ = 0;
};

}  // namespace halvane::launcher
