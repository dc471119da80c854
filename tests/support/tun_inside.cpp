// Runs a command the way a covered program runs: in a new user and network
// namespace as an unprivileged user, its only way out a TUN device whose
// descriptor goes back to the test over a socket.
//   halvane-tun-inside [--plain-tun] SOCKET_FD RESOLV_CONF COMMAND [ARG...]
// The device is made as the launcher makes it; --plain-tun leaves out the
// virtio header, as another program's TUN device may.
// Run as root, it first gives itself a desktop's /dev/net/tun (mode 0666) and
// the resolv.conf in a private mount namespace, then becomes uid 65534.
#include <fcntl.h>
#include <grp.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "launcher/netstack/netstack.hpp"
#include "support/rtnl.hpp"

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "tun-inside: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(125);
}

void check(const std::string& failed) {
  if (!failed.empty()) {
    std::fprintf(stderr, "tun-inside: %s\n", failed.c_str());
    std::exit(125);
  }
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream f(path);
  f << text;
  f.close();
  if (!f) die("write " + path);
}

void as_desktop_user(const char* resolv) {
  if (::unshare(CLONE_NEWNS) != 0) die("unshare mount namespace");
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) die("make mounts private");
  if (::mount("none", "/dev/net", "tmpfs", 0, "mode=0755") != 0) die("tmpfs on /dev/net");
  if (::mknod("/dev/net/tun", S_IFCHR | 0666, makedev(10, 200)) != 0 || ::chmod("/dev/net/tun", 0666) != 0)
    die("mknod /dev/net/tun");
  if (::mount(resolv, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) die("bind resolv.conf");
  const uid_t nobody = 65534;
  if (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0 ||
      ::setresuid(nobody, nobody, nobody) != 0)
    die("become uid 65534");
  // Changing uid made the process non-dumpable, which hides its own uid_map from it.
  ::prctl(PR_SET_DUMPABLE, 1);
}

}  // namespace

int main(int argc, char** argv) {
  const bool plain = argc > 1 && std::string(argv[1]) == "--plain-tun";
  if (plain) {
    --argc;
    ++argv;
  }
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s SOCKET_FD RESOLV_CONF COMMAND [ARG...]\n", argv[0]);
    return 125;
  }
  const int out = std::atoi(argv[1]);
  if (::geteuid() == 0) as_desktop_user(argv[2]);

  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) die("unshare user and network namespaces");
  write_file("/proc/self/setgroups", "deny");
  write_file("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1");
  write_file("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");

  const int tun = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (tun < 0) die("open /dev/net/tun");
  ifreq ifr{};
  ifr.ifr_flags = plain ? IFF_TUN | IFF_NO_PI : halvane::launcher::tun_flags;
  std::strncpy(ifr.ifr_name, halvane::launcher::tun_name, IFNAMSIZ - 1);
  if (::ioctl(tun, TUNSETIFF, &ifr) != 0) die("TUNSETIFF");

  using namespace halvane::launcher;
  halvane::test::rtnl::Link link;
  check(link.up("lo"));
  check(link.up(tun_name, tun_mtu));
  check(link.address(tun_name, inside_v4, 32));
  check(link.address(tun_name, inside_v6, 128));
  check(link.default_route(tun_name, false));
  check(link.default_route(tun_name, true));

  char byte = 0;
  iovec iov{&byte, 1};
  char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &tun, sizeof tun);
  if (::sendmsg(out, &msg, 0) != 1) die("send the TUN descriptor");
  ::close(tun);
  ::close(out);

  ::execvp(argv[3], argv + 3);
  std::fprintf(stderr, "tun-inside: cannot run %s: %s\n", argv[3], std::strerror(errno));
  return errno == ENOENT ? 127 : 126;
}
