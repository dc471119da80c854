#pragma once
// A private network namespace with only loopback up, for an engine child and
// for test threads that join it.
#include <fcntl.h>
#include <sched.h>

#include <cstdlib>
#include <future>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/net.hpp"

namespace halvane::test {

inline bool have_unshare() { return std::system("unshare -rn true >/dev/null 2>&1") == 0; }

// Argv words that run the engine in a fresh namespace; `setup`: more shell
// commands run there first (routes, say).
inline std::vector<std::string> netns_wrapper(const std::string& setup = "") {
  return {"unshare", "-rn", "sh", "-c",
          "ip link set lo up" + (setup.empty() ? "" : " && " + setup) + " && exec \"$0\""};
}

// Runs `f` on a thread that has joined the network namespace of `pid`.
template <class F>
auto in_netns_of(pid_t pid, F f) {
  return std::async(std::launch::async,
                    [pid, f] {
                      Fd ns(::open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC));
                      if (!ns || ::setns(ns.get(), CLONE_NEWNET) != 0) throw std::runtime_error("setns");
                      return f();
                    })
      .get();
}

// The SOCKS5 greeting and a CONNECT request for host:port (name form).
inline Bytes socks_request_name(std::string_view host, std::uint16_t port) {
  Bytes b = bytes(host);
  const Bytes head{5, 1, 0, 5, 1, 0, 3, static_cast<std::uint8_t>(host.size())};
  b.insert(b.begin(), head.begin(), head.end());
  b.push_back(static_cast<std::uint8_t>(port >> 8));
  b.push_back(static_cast<std::uint8_t>(port));
  return b;
}

}  // namespace halvane::test
