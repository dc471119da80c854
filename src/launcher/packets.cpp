#include "launcher/packets.hpp"

#include "launcher/netstack/netstack.hpp"

namespace halvane::launcher {
namespace {

class StackSide final : public PacketSide {
 public:
  explicit StackSide(std::unique_ptr<Netstack> stack) : stack_(std::move(stack)) {}
  Traffic traffic() const override {
    const auto s = stack_->stats();
    return {s.tcp_flows, s.bytes_up, s.bytes_down};
  }

 private:
  std::unique_ptr<Netstack> stack_;
};

}  // namespace

result<std::unique_ptr<PacketSide>> start_packet_stack(UniqueFd tun, const ProxyAddress& engine) {
  NetstackOptions options;
  options.socks_host = engine.host;
  options.socks_port = engine.port;
  auto stack = Netstack::start(std::move(tun), std::move(options));
  if (!stack) return std::move(stack).take_error();
  return std::unique_ptr<PacketSide>(std::make_unique<StackSide>(std::move(*stack)));
}

}  // namespace halvane::launcher
