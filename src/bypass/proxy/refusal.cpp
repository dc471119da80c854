#include "bypass/proxy/refusal.hpp"

#include <cerrno>

namespace halvane::proxy {
namespace {

using namespace socks_code;

constexpr std::array<std::uint8_t, 10> reply(std::uint8_t rep) { return {0x05, rep, 0x00, 0x01, 0, 0, 0, 0, 0, 0}; }

constexpr std::array<std::array<std::uint8_t, 10>, 9> replies{
    reply(0), reply(1), reply(2), reply(3), reply(4), reply(5), reply(6), reply(7), reply(8),
};

Refusal connect_refusal(int err) {
  switch (err) {
    case ECONNREFUSED:
      return {refused};
    case ENETUNREACH:
    case ENETDOWN:
      return {network_unreachable};
    case EHOSTUNREACH:
    case EHOSTDOWN:
      return {host_unreachable};
    // No answer in time: the closest of the codes, and the HTTP side says
    // timeout too, so a client can tell a silent host from a refusing one.
    case ETIMEDOUT:
      return {ttl_expired, true};
    // A rule of this host's firewall or routing table forbids the connection.
    case EACCES:
    case EPERM:
      return {not_allowed};
    // An IPv6 target on a host without IPv6.
    case EAFNOSUPPORT:
      return {address_type_not_supported};
    default:
      // Out of descriptors, memory or ports: the proxy's own fault.
      return {general_failure};
  }
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const Refusal& r) {
  return os << "socks " << int(r.socks) << (r.timed_out ? " http 504" : " http 502");
}

Refusal refusal(FailedStep step, int err) {
  switch (step) {
    case FailedStep::command:
      return {command_not_supported};
    case FailedStep::address_type:
      return {address_type_not_supported};
    case FailedStep::name:
    case FailedStep::resolve:
      return {host_unreachable};
    case FailedStep::connect:
      return connect_refusal(err);
    case FailedStep::local:
      break;
  }
  return {general_failure};
}

std::span<const std::uint8_t, 10> socks_failure(std::uint8_t rep) {
  return replies[rep < replies.size() && rep != 0 ? rep : general_failure];
}

}  // namespace halvane::proxy
