#include "bypass/proxy/capacity.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string_view>

#include "bypass/proxy/io.hpp"

namespace halvane::proxy {

namespace {

constexpr auto relaxed = std::memory_order_relaxed;
constexpr std::size_t mib = std::size_t{1} << 20;
constexpr std::size_t default_budget = 256 * mib;

// The session and its two socket entries: a few hundred bytes.
constexpr std::size_t session_cost = 1024;
std::atomic<std::size_t> cap{default_budget / (2 * relay_copy_buffer_size + session_cost)};
std::atomic<std::size_t> open{0};

// The budget the environment sets, in MiB; none when unset or not a number.
std::optional<std::size_t> budget_from_environment() {
  const char* text = std::getenv("HALVANE_CONNECTION_MEMORY_MIB");
  if (!text || !*text) return std::nullopt;
  std::size_t n = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9' || n > (std::size_t{1} << 40)) return std::nullopt;
    n = n * 10 + static_cast<std::size_t>(*p - '0');
  }
  return n * mib;
}

}  // namespace

// Before the relay a connection holds less: its handshake and answer buffers,
// the kept ClientHello, a plain request's response head, its coroutine frames.
std::size_t connection_cost() { return 2 * relay_copy_buffer_size + session_cost; }

void size_connection_cap() {
  std::size_t budget = default_budget;
  const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
  if (pages > 0 && page > 0)
    budget = std::min(budget, static_cast<std::size_t>(pages) * static_cast<std::size_t>(page) / 8);
  if (auto set = budget_from_environment()) budget = *set;
  cap.store(std::max<std::size_t>(1, budget / connection_cost()), relaxed);
}

std::size_t connection_cap() { return cap.load(relaxed); }

std::optional<ConnectionSlot> ConnectionSlot::take() {
  std::size_t now = open.load(relaxed);
  do {
    if (now >= cap.load(relaxed)) return std::nullopt;
  } while (!open.compare_exchange_weak(now, now + 1, relaxed));
  return ConnectionSlot();
}

ConnectionSlot::~ConnectionSlot() {
  if (held_) open.fetch_sub(1, relaxed);
}

}  // namespace halvane::proxy
