#include "launcher/inside.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/file.hpp"
#include "launcher/channel.hpp"
#include "launcher/netstack/netstack.hpp"
#include "launcher/rtnetlink.hpp"
#include "launcher/userns.hpp"

namespace halvane::launcher {
namespace {

// The errno of the last failed step: whether a setting refused it decides what the user is told.
int failed_errno = 0;

error failed(const std::string& step, int err = errno) {
  failed_errno = err;
  return fail(step + ": " + std::strerror(err));
}

result<void> write_text(const char* path, const std::string& text) {
  UniqueFd fd(::open(path, O_WRONLY | O_CLOEXEC));
  if (!fd) return failed(std::string("cannot open ") + path);
  if (auto r = write_all(fd.get(), text); !r) return fail(std::string("cannot write ") + path + ": " + r.error_text());
  return success();
}

// The user's own ids, mapped to themselves; no supplementary groups can be
// set, which is what lets an ordinary user write the group map.
result<void> enter_namespaces(uid_t uid, gid_t gid) {
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET | CLONE_NEWNS) != 0) return failed("cannot make a user namespace");
  if (auto r = write_text("/proc/self/setgroups", "deny"); !r) return r;
  if (auto r = write_text("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1"); !r) return r;
  if (auto r = write_text("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"); !r) return r;
  // Mounts made here stay here.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return failed("cannot make the mounts private");
  return success();
}

result<UniqueFd> open_tun() {
  UniqueFd fd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
  if (!fd) {
    const int err = errno;
    if (err == ENOENT) return failed("cannot open /dev/net/tun (the tun module is not loaded)", err);
    if (err == EACCES)
      return failed("cannot open /dev/net/tun (it must be readable and writable by every user, as desktops set it up)",
                    err);
    return failed("cannot open /dev/net/tun", err);
  }
  ifreq ifr{};
  ifr.ifr_flags = tun_flags;
  std::strncpy(ifr.ifr_name, tun_name, IFNAMSIZ - 1);
  if (::ioctl(fd.get(), TUNSETIFF, &ifr) != 0) return failed(std::string("cannot make the TUN device ") + tun_name);
  return fd;
}

template <class Address>
Address address_of(int family, const char* text) {
  Address a{};
  ::inet_pton(family, text, &a);
  return a;
}

// lo for the program's own loopback; the TUN device as the only way beyond it.
result<void> configure_links() {
  auto nl = Rtnetlink::open();
  if (!nl) return std::move(nl).take_error();
  const int lo = static_cast<int>(::if_nametoindex("lo"));
  const int tun = static_cast<int>(::if_nametoindex(tun_name));
  if (lo == 0 || tun == 0) return failed("cannot find the new links");
  if (auto r = nl->link_up(lo); !r) return r;
  if (auto r = nl->link_up(tun, static_cast<unsigned>(tun_mtu)); !r) return r;
  if (auto r = nl->add_address(tun, address_of<in_addr>(AF_INET, inside_v4), 32); !r) return r;
  if (auto r = nl->add_address(tun, address_of<in6_addr>(AF_INET6, inside_v6), 128); !r) return r;
  if (auto r = nl->add_default_route(tun, AF_INET); !r) return r;
  return nl->add_default_route(tun, AF_INET6);
}

result<void> write_file(const std::string& path, const std::string& text) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return failed("cannot write " + path);
  if (auto r = write_all(fd.get(), text); !r) return fail("cannot write " + path + ": " + r.error_text());
  return success();
}

bool is_directory(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// The resolver configuration names the inside DNS address only. The file is
// written on a scratch tmpfs that is detached again once bound: the bind
// keeps it, and nothing is left on disk. systemd-resolved's folder is covered
// as well, so that its socket (which the name-service module would ask
// first) is out of reach and its stub file says the same.
result<void> point_resolver_inside() {
  char target[PATH_MAX];
  if (!::realpath("/etc/resolv.conf", target)) return failed("cannot find what /etc/resolv.conf names");
  const std::string text =
      std::string("# Written by Halvane: names are resolved by its engine.\nnameserver ") + dns_v4 + "\n";
  constexpr const char* scratch = "/tmp";
  if (::mount("halvane", scratch, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "size=64k,mode=0700") != 0)
    return failed("cannot mount a scratch tmpfs");
  const std::string source = std::string(scratch) + "/resolv.conf";
  auto written = write_file(source, text);
  constexpr const char* resolved = "/run/systemd/resolve";
  result<void> r = written;
  if (r && is_directory(resolved)) {
    if (::mount("halvane", resolved, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "size=64k,mode=0755") != 0)
      r = failed(std::string("cannot cover ") + resolved);
    for (const char* name : {"/resolv.conf", "/stub-resolv.conf"})
      if (r) r = write_file(std::string(resolved) + name, text);
  }
  if (r && !std::string_view(target).starts_with(std::string(resolved) + "/") &&
      ::mount(source.c_str(), target, nullptr, MS_BIND, nullptr) != 0)
    r = failed(std::string("cannot bind a resolver configuration over ") + target);
  ::umount2(scratch, MNT_DETACH);
  return r;
}

result<UniqueFd> open_listener(const in_addr& address, std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return failed("cannot open the inside listener");
  const int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr = address;
  sa.sin_port = htons(port);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address, text, sizeof text);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd.get(), SOMAXCONN) != 0)
    return failed("cannot listen on " + std::string(text) + ":" + std::to_string(port) + " inside");
  return fd;
}

// Told to the parent, which prints it; a refusal that a setting explains is told as that setting.
[[noreturn]] void give_up(int channel, const std::string& text, bool permission) {
  std::string said = text;
  if (permission)
    if (auto why = userns_blocker(proc_sys_reader())) said = "cannot make a user namespace: " + *why;
  static_cast<void>(send_message(channel, std::string(error_prefix) + said));
  ::_exit(125);
}

bool refused(int err) { return err == EPERM || err == EACCES || err == ENOSPC || err == EUSERS; }

}  // namespace

void become_inside(const InsidePlan& plan, int channel) {
  // The parent's handlers are not the program's: exec would reset them, and
  // until then a signal ends this child as it would the program.
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) ::signal(s, SIG_DFL);
  auto check = [&](const result<void>& r) {
    if (!r) give_up(channel, r.error_text(), refused(failed_errno));
  };
  check(enter_namespaces(plan.uid, plan.gid));
  auto tun = open_tun();
  if (!tun) give_up(channel, tun.error_text(), failed_errno == EPERM);
  check(configure_links());
  check(point_resolver_inside());
  std::vector<int> fds{tun->get()};
  UniqueFd listener;
  if (plan.listen_address) {
    auto l = open_listener(*plan.listen_address, plan.listen_port);
    if (!l) give_up(channel, l.error_text(), false);
    listener = std::move(*l);
    fds.push_back(listener.get());
  }
  if (auto r = send_message(channel, ready_message, fds); !r) ::_exit(125);
  // Only the parent's copies remain, so the device and the listener end with it.
  tun->reset();
  listener.reset();
  auto go = receive_message(channel);
  if (!go || go->text != go_message) ::_exit(125);

  ::sigprocmask(SIG_SETMASK, &plan.exec_mask, nullptr);
  std::vector<char*> argv;
  for (const auto& word : plan.command) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  ::execvp(argv[0], argv.data());
  const int err = errno;
  static_cast<void>(send_message(channel, exec_failed_message));
  std::fprintf(stderr, "halvane: %s: %s\n", argv[0], err == ENOENT ? "command not found" : std::strerror(err));
  ::_exit(err == ENOENT ? 127 : 126);
}

}  // namespace halvane::launcher
