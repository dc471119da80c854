#include "bypass/failures.hpp"

#include <nlohmann/json.hpp>

#include <array>

#include "base/utf8.hpp"

namespace halvane::bypass {
namespace {

std::string lowercase(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The cause an operating system's error text stands for.
std::string os_cause(std::string_view detail) {
  if (has(detail, "Connection refused")) return "refused";
  if (has(detail, "timed out")) return "timeout";
  if (has(detail, "Connection reset") || has(detail, "Broken pipe")) return "reset";
  if (has(detail, "unreachable") || has(detail, "No route to host") || has(detail, "Network is down") ||
      has(detail, "Host is down"))
    return "unreachable";
  return "other";
}

// "H" from "PREFIX H MIDDLE…", when the text starts with the prefix.
std::optional<std::string_view> between(std::string_view text, std::string_view prefix, std::string_view middle) {
  if (!text.starts_with(prefix)) return std::nullopt;
  const auto rest = text.substr(prefix.size());
  const auto end = rest.find(middle);
  if (end == std::string_view::npos || end == 0) return std::nullopt;
  return rest.substr(0, end);
}

// The port at the end of an endpoint text "1.2.3.4:443" or "[::1]:443".
std::optional<std::uint16_t> endpoint_port(std::string_view endpoint) {
  const auto colon = endpoint.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == endpoint.size()) return std::nullopt;
  unsigned port = 0;
  for (char c : endpoint.substr(colon + 1)) {
    if (c < '0' || c > '9' || port > 6553) return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

// "a, b, c" as blocked tries.
std::vector<Try> tries_of(std::string_view list) {
  std::vector<Try> out;
  while (!list.empty()) {
    const auto comma = list.find(", ");
    out.push_back({std::string(list.substr(0, comma)), "blocked", std::nullopt});
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 2);
  }
  return out;
}

constexpr std::string_view every_strategy = ": blocked with every strategy (tried ";

}  // namespace

Failure classify_failure(std::string_view text, std::string_view strategy) {
  Failure f;
  f.reason = std::string(text);
  f.step = "request";
  f.cause = "other";
  const auto uses_strategy = [&] { f.strategy = std::string(strategy); };

  if (auto host = between(text, "DoH lookup for ", " failed: ")) {
    f.step = "resolve", f.cause = "dns", f.site = lowercase(*host);
  } else if (auto sys = between(text, "lookup for ", " failed: ")) {
    f.step = "resolve", f.cause = "dns", f.site = lowercase(*sys);
  } else if (text.starts_with("no address for ") && text.size() > 15) {
    f.step = "resolve", f.cause = "dns", f.site = lowercase(text.substr(15));
  } else if (auto target = between(text, "connect to ", " (")) {
    f.step = "connect", f.site = lowercase(*target);
    const auto rest = text.substr(11 + target->size() + 2);
    const auto close = rest.find(") failed: ");
    if (close != std::string_view::npos) {
      f.port = endpoint_port(rest.substr(0, close));
      f.cause = os_cause(rest.substr(close + 10));
    }
  } else if (text.starts_with("nodelay failed: ")) {
    f.step = "connect", f.cause = os_cause(text);
  } else if (auto site = between(text, "", ": reset right after the ClientHello")) {
    f.step = "hello", f.cause = "reset", f.site = std::string(*site);
    uses_strategy();
  } else if (auto silent = between(text, "", ": no answer to the ClientHello within ")) {
    f.step = "hello", f.cause = "timeout", f.site = std::string(*silent);
    uses_strategy();
  } else if (auto blocked = between(text, "", every_strategy)) {
    f.step = "hello", f.cause = "blocked", f.site = std::string(*blocked);
    auto list = text.substr(blocked->size() + every_strategy.size());
    if (list.ends_with(")")) list.remove_suffix(1);
    f.tries = tries_of(list);
    f.strategy = f.tries.empty() ? std::string(strategy) : f.tries.back().strategy;
  } else if (text.starts_with("write head failed: ") || text.starts_with("write tail failed: ") ||
             text.starts_with("write urgent byte failed: ") || text.starts_with("set hop limit failed: ") ||
             text.starts_with("restore hop limit failed: ")) {
    f.step = "hello", f.cause = os_cause(text);
    uses_strategy();
  } else if (text.starts_with("relay failed: ")) {
    f.step = "relay", f.cause = os_cause(text);
    uses_strategy();
  } else if (text.starts_with("cannot register connection: ")) {
    f.step = "accept";
  } else if (text == "handshake timed out") {
    f.cause = "timeout";
  }
  return f;
}

nlohmann::ordered_json failure_json(const Failure& f) {
  using json = nlohmann::ordered_json;
  const auto text = [](const std::optional<std::string>& v) {
    return v ? json(utf8::decode_lossy(*v)) : json(nullptr);
  };
  json tries = json::array();
  for (const auto& t : f.tries)
    tries.push_back({{"strategy", t.strategy}, {"outcome", t.outcome}, {"ms", t.ms ? json(*t.ms) : json(nullptr)}});
  return {{"site", text(f.site)},
          {"port", f.port ? json(*f.port) : json(nullptr)},
          {"step", f.step},
          {"reason", utf8::decode_lossy(f.reason)},
          {"cause", f.cause},
          {"time", f.time},
          {"strategy", text(f.strategy)},
          {"tries", std::move(tries)}};
}

void FailureLog::add(std::string_view text, std::string_view strategy, std::uint64_t now_ms) {
  Failure f = classify_failure(text, strategy);
  f.time = now_ms;
  std::lock_guard lock(mutex_);
  if (f.site && failed_.size() < max_sites) failed_.insert(*f.site);
  recent_.push_front(std::move(f));
  if (recent_.size() > capacity) recent_.pop_back();
}

void FailureLog::reached(std::string_view host) {
  std::string site = lowercase(host);
  std::lock_guard lock(mutex_);
  if (ok_.size() < max_sites) ok_.insert(std::move(site));
}

void FailureLog::clear() {
  std::lock_guard lock(mutex_);
  recent_.clear();
  ok_.clear();
  failed_.clear();
}

std::optional<Failure> FailureLog::latest() const {
  std::lock_guard lock(mutex_);
  if (recent_.empty()) return std::nullopt;
  return recent_.front();
}

std::vector<Failure> FailureLog::recent() const {
  std::lock_guard lock(mutex_);
  return {recent_.begin(), recent_.end()};
}

std::size_t FailureLog::ok_sites() const {
  std::lock_guard lock(mutex_);
  return ok_.size();
}

std::size_t FailureLog::failed_sites() const {
  std::lock_guard lock(mutex_);
  return failed_.size();
}

}  // namespace halvane::bypass
