#pragma once
// Addresses across the DNS-over-HTTPS module's C interface, both ways: the
// engine and the module each compile these.
#include <boost/asio/ip/address.hpp>

#include <cstring>

#include "bypass/dns/doh_module.h"

namespace halvane::dns {

inline halvane_doh_address to_module(const boost::asio::ip::address& a) {
  halvane_doh_address out{};
  if (a.is_v4()) {
    out.family = 4;
    const auto b = a.to_v4().to_bytes();
    std::memcpy(out.bytes, b.data(), b.size());
  } else {
    out.family = 6;
    const auto b = a.to_v6().to_bytes();
    std::memcpy(out.bytes, b.data(), b.size());
  }
  return out;
}

inline boost::asio::ip::address from_module(const halvane_doh_address& a) {
  if (a.family == 4) {
    boost::asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), a.bytes, b.size());
    return boost::asio::ip::address_v4(b);
  }
  boost::asio::ip::address_v6::bytes_type b;
  std::memcpy(b.data(), a.bytes, b.size());
  return boost::asio::ip::address_v6(b);
}

}  // namespace halvane::dns
