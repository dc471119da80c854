#pragma once
// A small HTTPS GET client for the updater: chain and host name verified,
// a deadline on every step, redirects followed to https only, the body
// handed over piece by piece so large downloads never sit in memory.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "base/result.hpp"
#include "updater/url.hpp"

namespace halvane::updater {

struct HttpsHead {
  unsigned status = 0;
  std::optional<std::uint64_t> content_length;
};

struct HttpsHandlers {
  // The final (non-redirect) response's head; false: skip the body.
  std::function<result<bool>(const HttpsHead&)> on_head;
  std::function<result<void>(std::span<const std::uint8_t>)> on_data;
};

struct HttpsOptions {
  std::optional<std::filesystem::path> ca_file;  // tests only; else the system's roots (base/tls.hpp)
  std::string user_agent;
  int max_redirects = 5;
  std::chrono::milliseconds step_timeout{15000};  // resolve, connect, handshake, request, head
  std::chrono::milliseconds idle_timeout{30000};  // between body pieces
};

boost::asio::awaitable<result<void>> https_get(boost::asio::any_io_executor ex, HttpsUrl url, HttpsOptions options,
                                               HttpsHandlers handlers);

}  // namespace halvane::updater
