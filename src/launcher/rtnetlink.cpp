#include "launcher/rtnetlink.hpp"

#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace halvane::launcher {
namespace {

// A request: the netlink header, the family's header, then attributes.
struct Message {
  alignas(NLMSG_ALIGNTO) unsigned char bytes[512] = {};
  nlmsghdr* header() { return reinterpret_cast<nlmsghdr*>(bytes); }
  template <class T>
  T* body() {
    return reinterpret_cast<T*>(NLMSG_DATA(header()));
  }
  void begin(std::uint16_t type, std::uint16_t flags, std::size_t body_size) {
    header()->nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(body_size));
    header()->nlmsg_type = type;
    header()->nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | NLM_F_ACK | flags);
  }
  void attribute(std::uint16_t type, const void* data, std::size_t size) {
    auto* a = reinterpret_cast<rtattr*>(bytes + NLMSG_ALIGN(header()->nlmsg_len));
    a->rta_type = type;
    a->rta_len = static_cast<std::uint16_t>(RTA_LENGTH(size));
    std::memcpy(RTA_DATA(a), data, size);
    header()->nlmsg_len = static_cast<std::uint32_t>(NLMSG_ALIGN(header()->nlmsg_len) + RTA_ALIGN(a->rta_len));
  }
};

error failed(const std::string& step, int err) { return fail(step + ": " + std::strerror(err)); }

std::string link_name(int ifindex) {
  char name[IF_NAMESIZE] = {};
  return ::if_indextoname(static_cast<unsigned>(ifindex), name) ? name : "link " + std::to_string(ifindex);
}

}  // namespace

result<Rtnetlink> Rtnetlink::open() {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!fd) return failed("cannot open a route netlink socket", errno);
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
    return failed("cannot bind a route netlink socket", errno);
  return Rtnetlink(std::move(fd));
}

int Rtnetlink::request(void* message, unsigned length) {
  auto* header = static_cast<nlmsghdr*>(message);
  header->nlmsg_seq = ++sequence_;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd_.get(), message, length, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) return errno;
  alignas(NLMSG_ALIGNTO) unsigned char buf[8192];
  for (;;) {
    const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != sequence_ || h->nlmsg_type != NLMSG_ERROR) continue;
      return -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
    }
  }
}

result<void> Rtnetlink::link_up(int ifindex, unsigned mtu) {
  Message m;
  m.begin(RTM_NEWLINK, 0, sizeof(ifinfomsg));
  auto* link = m.body<ifinfomsg>();
  link->ifi_family = AF_UNSPEC;
  link->ifi_index = ifindex;
  link->ifi_flags = IFF_UP;
  link->ifi_change = IFF_UP;
  if (mtu != 0) m.attribute(IFLA_MTU, &mtu, sizeof mtu);
  if (int err = request(m.bytes, m.header()->nlmsg_len)) return failed("cannot bring up " + link_name(ifindex), err);
  return success();
}

namespace {

template <class Address>
void address_message(Message& m, int family, int ifindex, const Address& address, int prefix) {
  m.begin(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, sizeof(ifaddrmsg));
  auto* a = m.body<ifaddrmsg>();
  a->ifa_family = static_cast<std::uint8_t>(family);
  a->ifa_prefixlen = static_cast<std::uint8_t>(prefix);
  a->ifa_scope = RT_SCOPE_UNIVERSE;
  a->ifa_index = static_cast<std::uint32_t>(ifindex);
  a->ifa_flags = family == AF_INET6 ? IFA_F_NODAD : 0;
  m.attribute(IFA_LOCAL, &address, sizeof address);
  m.attribute(IFA_ADDRESS, &address, sizeof address);
}

}  // namespace

result<void> Rtnetlink::add_address(int ifindex, const in_addr& address, int prefix) {
  Message m;
  address_message(m, AF_INET, ifindex, address, prefix);
  if (int err = request(m.bytes, m.header()->nlmsg_len))
    return failed("cannot give " + link_name(ifindex) + " its IPv4 address", err);
  return success();
}

result<void> Rtnetlink::add_address(int ifindex, const in6_addr& address, int prefix) {
  Message m;
  address_message(m, AF_INET6, ifindex, address, prefix);
  if (int err = request(m.bytes, m.header()->nlmsg_len))
    return failed("cannot give " + link_name(ifindex) + " its IPv6 address", err);
  return success();
}

result<void> Rtnetlink::add_default_route(int ifindex, int family) {
  Message m;
  m.begin(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, sizeof(rtmsg));
  auto* r = m.body<rtmsg>();
  r->rtm_family = static_cast<std::uint8_t>(family);
  r->rtm_dst_len = 0;
  r->rtm_table = RT_TABLE_MAIN;
  r->rtm_protocol = RTPROT_BOOT;
  // IPv4 has no gateway here, so the route is on the link, as `ip route add default dev` makes it.
  r->rtm_scope = family == AF_INET ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
  r->rtm_type = RTN_UNICAST;
  const auto oif = static_cast<std::uint32_t>(ifindex);
  m.attribute(RTA_OIF, &oif, sizeof oif);
  if (int err = request(m.bytes, m.header()->nlmsg_len))
    return failed(std::string("cannot add the default ") + (family == AF_INET ? "IPv4" : "IPv6") + " route", err);
  return success();
}

}  // namespace halvane::launcher
