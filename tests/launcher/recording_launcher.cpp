// `halvane run` with a packet side that only records what reaches the TUN
// device (one line per packet: "udp 203.0.113.7:9", "tcp [fd00::1]:80") in
// the file $HALVANE_TEST_PACKETS, so that the namespace side is tested on its
// own: routes, addresses, the resolver configuration, lifetime and statuses.
#include <arpa/inet.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/ip6.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "launcher/launch.hpp"
#include "launcher/run_state.hpp"

namespace {

using namespace halvane;
using namespace halvane::launcher;

std::string describe(const std::uint8_t* p, std::size_t n) {
  char text[INET6_ADDRSTRLEN] = {};
  int proto = -1;
  const std::uint8_t* l4 = nullptr;
  std::string host;
  if (n >= 20 && (p[0] >> 4) == 4) {
    proto = p[9];
    ::inet_ntop(AF_INET, p + 16, text, sizeof text);
    host = text;
    l4 = p + (p[0] & 15) * 4;
  } else if (n >= 40 && (p[0] >> 4) == 6) {
    proto = p[6];
    ::inet_ntop(AF_INET6, p + 24, text, sizeof text);
    host = "[" + std::string(text) + "]";
    l4 = p + 40;
  } else {
    return "other";
  }
  const char* name = proto == IPPROTO_TCP ? "tcp" : proto == IPPROTO_UDP ? "udp" : nullptr;
  if (!name || l4 + 4 > p + n) return "ip" + std::to_string(proto) + " " + host;
  return std::string(name) + " " + host + ":" + std::to_string((l4[2] << 8) | l4[3]);
}

class Recorder final : public PacketSide {
 public:
  Recorder(UniqueFd tun, std::FILE* out) : tun_(std::move(tun)), out_(out) {
    thread_ = std::thread([this] { run(); });
  }
  ~Recorder() override {
    stop_ = true;
    thread_.join();
    if (out_) std::fclose(out_);
  }
  Traffic traffic() const override { return {packets_.load(), 0, 0}; }

 private:
  void run() {
    // The device may put a virtio header before each packet.
    std::size_t header = 0;
    ifreq ifr{};
    int size = 0;
    if (::ioctl(tun_.get(), TUNGETIFF, &ifr) == 0 && (ifr.ifr_flags & IFF_VNET_HDR) &&
        ::ioctl(tun_.get(), TUNGETVNETHDRSZ, &size) == 0)
      header = static_cast<std::size_t>(size);
    std::uint8_t buf[65536 + 64];
    while (!stop_) {
      pollfd p{tun_.get(), POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      const ssize_t n = ::read(tun_.get(), buf, sizeof buf);
      if (n <= static_cast<ssize_t>(header)) continue;
      ++packets_;
      if (out_) {
        std::fprintf(out_, "%s\n", describe(buf + header, static_cast<std::size_t>(n) - header).c_str());
        std::fflush(out_);
      }
    }
  }

  UniqueFd tun_;
  std::FILE* out_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> packets_{0};
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> words(argv + 1, argv + argc);
  auto request = parse_run_arguments(words);
  if (!request) {
    std::fprintf(stderr, "halvane: %s\n", request.error_text().c_str());
    return 125;
  }
  LaunchOptions options;
  options.command = request->command;
  options.engine = request->proxy.value_or(ProxyAddress{});
  options.run_state_folder = run_state_folder(std::getenv("XDG_RUNTIME_DIR"));
  options.start_packets = [](UniqueFd tun, const ProxyAddress&) -> result<std::unique_ptr<PacketSide>> {
    const char* file = std::getenv("HALVANE_TEST_PACKETS");
    return std::unique_ptr<PacketSide>(
        std::make_unique<Recorder>(std::move(tun), file ? std::fopen(file, "a") : nullptr));
  };
  return launch(options);
}
