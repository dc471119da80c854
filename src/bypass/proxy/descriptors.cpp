#include "bypass/proxy/descriptors.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <climits>

namespace halvane::proxy {

namespace {

// The first descriptor number of the reserve; none until the limit is known.
std::atomic<long> reserve_from{LONG_MAX};

}  // namespace

void raise_descriptor_limit(std::size_t listeners) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  if (lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur > static_cast<rlim_t>(INT_MAX)) return;
  const long limit = static_cast<long>(lim.rlim_cur);
  const long reserve = std::clamp(limit / 16, 8L, 256L) + static_cast<long>(listeners);
  reserve_from.store(limit - reserve, std::memory_order_relaxed);
}

bool in_reserve(int fd) { return fd >= reserve_from.load(std::memory_order_relaxed); }

}  // namespace halvane::proxy
