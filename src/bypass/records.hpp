#pragma once
// Records shared by the engine's parts and, as JSON, with the front end.
#include <atomic>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "bypass/hello/strategy.hpp"

namespace halvane::bypass {

using hello::SplitStrategy;

// The DNS-over-HTTPS servers a new install uses, first asked first.
std::vector<std::string> default_doh_servers();

// The most servers a config may list, and the longest URL.
inline constexpr std::size_t max_doh_servers = 8;
inline constexpr std::size_t max_doh_url = 512;

struct BypassConfig {
  std::uint16_t port = 18080;
  SplitStrategy strategy = SplitStrategy::automatic;
  std::uint64_t splitDelayMs = 8;
  bool doh = true;
  bool systemProxy = true;
  std::vector<std::string> dohServers = default_doh_servers();
  // "decoy": the hop limit its copy leaves with (1 to 64), and the server name
  // it names in place of the real one ("": a reserved name of the same length).
  int decoyTtl = 8;
  std::string decoyName;
  bool operator==(const BypassConfig&) const = default;
};
std::ostream& operator<<(std::ostream& os, const BypassConfig& c);

// Strict decoding of one BypassConfig (object or 5-array), as parsed: the
// first refusal in the order the text had its members. `dohServers` is
// optional: without it, the default servers.
result<BypassConfig> config_from_json(const nlohmann::ordered_json& value);

// The same from JSON text: text that is not JSON is "invalid JSON: …", a
// field named twice "duplicate field `port`"; what the decoder skips (keys it
// does not know, with their values) may repeat keys.
result<BypassConfig> decode_config(std::string_view json);

// The config as an object, every key written (the settings file keeps it so).
nlohmann::ordered_json config_json(const BypassConfig& c);

// The member `key` of a command's parsed argument object, decoded as
// config_from_json. None when the member is absent or null, or when the
// arguments are null.
result<std::optional<BypassConfig>> config_member(const nlohmann::ordered_json& args, std::string_view key = "config");

// The same from the arguments' JSON text, read as decode_config reads (any
// key named twice is "duplicate field `k`"); empty text is no arguments.
result<std::optional<BypassConfig>> decode_config_member(std::string_view args_json, std::string_view key = "config");

// Threads: any, lock-free: single relaxed atomic operations only.
struct ProxyCounters {
  std::atomic<std::uint64_t> connections{0};
  std::atomic<std::uint64_t> active{0};
  std::atomic<std::uint64_t> split{0};
  // Bytes written to the target and to the client, open connections
  // included: the relay adds them as it goes, not when a connection ends.
  std::atomic<std::uint64_t> bytesUp{0};
  std::atomic<std::uint64_t> bytesDown{0};
  std::atomic<std::uint64_t> failures{0};
  std::atomic<std::uint64_t> retries{0};  // "auto": tries beyond each connection's first
  std::atomic<std::uint64_t> refused{0};  // clients closed at once: the connection cap was reached
};

struct BypassStats {
  bool running = false;
  std::optional<std::string> address;
  bool systemProxy = false;
  std::optional<std::string> systemProxyError;
  std::uint64_t connections = 0;
  std::uint64_t active = 0;
  std::uint64_t split = 0;
  std::uint64_t bytesUp = 0;
  std::uint64_t bytesDown = 0;
  std::uint64_t failures = 0;
  std::optional<std::string> lastError;
  std::uint64_t retries = 0;
  std::uint64_t autoSites = 0;              // sites "auto" remembers
  std::optional<std::string> autoStrategy;  // what got the latest "auto" site through
  std::uint64_t refused = 0;                // clients closed at once past the connection cap
  std::optional<std::uint64_t> lastErrorAt;   // Unix ms, with lastError
  std::optional<std::string> lastErrorCause;  // a code for lastError (see failures.hpp)
  std::uint64_t okSites = 0;                  // distinct sites whose tunnel opened this run
  std::uint64_t failedSites = 0;              // distinct sites that failed this run
  std::optional<std::string> startError;      // the latest failed start; cleared by a good one
  bool operator==(const BypassStats&) const = default;
};

// One JSON object, the keys in declared order.
nlohmann::ordered_json stats_json(const BypassStats& s);

}  // namespace halvane::bypass
