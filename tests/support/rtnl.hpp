#pragma once
// The few rtnetlink requests the TUN tests need: a link up (with an MTU), an
// address, a default route. Each waits for the kernel's answer.
#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace halvane::test::rtnl {

// "" on success, else what failed.
class Link {
 public:
  Link() : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {}
  ~Link() {
    if (fd_ >= 0) ::close(fd_);
  }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  std::string up(const std::string& name, int mtu = 0) {
    Msg m(RTM_NEWLINK, 0);
    ifinfomsg info{};
    info.ifi_family = AF_UNSPEC;
    info.ifi_index = static_cast<int>(::if_nametoindex(name.c_str()));
    info.ifi_flags = IFF_UP;
    info.ifi_change = IFF_UP;
    if (info.ifi_index == 0) return "no link " + name;
    m.put(&info, sizeof info);
    if (mtu > 0) m.attr(IFLA_MTU, &mtu, sizeof mtu);
    return send(m, "link " + name + " up");
  }

  std::string address(const std::string& name, const std::string& text, int prefix) {
    unsigned char bytes[16];
    const bool v6 = text.find(':') != std::string::npos;
    if (::inet_pton(v6 ? AF_INET6 : AF_INET, text.c_str(), bytes) != 1) return "bad address " + text;
    Msg m(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL);
    ifaddrmsg a{};
    a.ifa_family = v6 ? AF_INET6 : AF_INET;
    a.ifa_prefixlen = static_cast<unsigned char>(prefix);
    a.ifa_flags = v6 ? IFA_F_NODAD : 0;
    a.ifa_index = ::if_nametoindex(name.c_str());
    m.put(&a, sizeof a);
    m.attr(IFA_LOCAL, bytes, v6 ? 16 : 4);
    m.attr(IFA_ADDRESS, bytes, v6 ? 16 : 4);
    return send(m, "address " + text + " on " + name);
  }

  std::string default_route(const std::string& name, bool v6) {
    Msg m(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL);
    rtmsg r{};
    r.rtm_family = v6 ? AF_INET6 : AF_INET;
    r.rtm_table = RT_TABLE_MAIN;
    r.rtm_protocol = RTPROT_BOOT;
    r.rtm_scope = RT_SCOPE_UNIVERSE;
    r.rtm_type = RTN_UNICAST;
    m.put(&r, sizeof r);
    const int index = static_cast<int>(::if_nametoindex(name.c_str()));
    m.attr(RTA_OIF, &index, sizeof index);
    return send(m, std::string("default route ") + (v6 ? "v6" : "v4") + " via " + name);
  }

 private:
  struct Msg {
    Msg(unsigned short type, unsigned short flags) : buf(NLMSG_HDRLEN) {
      auto* h = reinterpret_cast<nlmsghdr*>(buf.data());
      h->nlmsg_type = type;
      h->nlmsg_flags = static_cast<unsigned short>(NLM_F_REQUEST | NLM_F_ACK | flags);
    }
    void put(const void* p, std::size_t n) {
      const auto* b = static_cast<const char*>(p);
      buf.insert(buf.end(), b, b + n);
      buf.resize(NLMSG_ALIGN(buf.size()));
    }
    void attr(unsigned short type, const void* p, std::size_t n) {
      rtattr a{};
      a.rta_type = type;
      a.rta_len = static_cast<unsigned short>(RTA_LENGTH(n));
      const auto* h = reinterpret_cast<const char*>(&a);
      buf.insert(buf.end(), h, h + sizeof a);
      put(p, n);
    }
    std::vector<char> buf;
  };

  std::string send(Msg& m, const std::string& what) {
    if (fd_ < 0) return what + ": no netlink socket";
    auto* h = reinterpret_cast<nlmsghdr*>(m.buf.data());
    h->nlmsg_len = static_cast<unsigned>(m.buf.size());
    h->nlmsg_seq = ++seq_;
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    if (::sendto(fd_, m.buf.data(), m.buf.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
      return what + ": " + std::strerror(errno);
    char reply[4096];
    const ssize_t n = ::recv(fd_, reply, sizeof reply, 0);
    if (n < static_cast<ssize_t>(NLMSG_HDRLEN + sizeof(nlmsgerr))) return what + ": no answer";
    const auto* r = reinterpret_cast<const nlmsghdr*>(reply);
    if (r->nlmsg_type != NLMSG_ERROR) return what + ": unexpected answer";
    const int err = reinterpret_cast<const nlmsgerr*>(NLMSG_DATA(r))->error;
    return err == 0 ? "" : what + ": " + std::strerror(-err);
  }

  int fd_;
  unsigned seq_ = 0;
};

}  // namespace halvane::test::rtnl
