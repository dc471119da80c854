#pragma once
// How "auto" searches for a way past an inspector, per site: the order of its
// tries, how long each waits for the server's first byte, and what the site
// memory learns from the outcome. The proxy only runs the tries (writes a
// strategy, waits for an answer) and reports how each ended.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "bypass/hello/strategy.hpp"

namespace halvane::sites {

using hello::SplitStrategy;
using std::chrono::milliseconds;

// How long a try waits for the server's first byte before its silence counts
// as a block: far above the ServerHello times of slow servers measured over
// loopback and real links, far below a browser's patience for six tries.
inline constexpr milliseconds try_wait{1500};
// The last try, and a fixed strategy's only one, have nothing else to try:
// they wait longer before they give up.
inline constexpr milliseconds last_try_wait{10000};

// What the first try at a remembered site waits: twice what its server
// needed and half a second, at least try_wait, at most last_try_wait.
inline milliseconds remembered_wait(std::optional<std::uint32_t> answer_ms) {
  if (!answer_ms) return try_wait;
  return std::clamp(milliseconds(2 * std::uint64_t{*answer_ms} + 500), try_wait, last_try_wait);
}

// The strategies "auto" tries for one site, in order: the remembered one
// first, then the rest of sni-middle, tls-record, oob, disorder, decoy,
// sni-start. A remembered value that is not one of those (e.g. "fixed") is
// not tried.
std::vector<SplitStrategy> search_order(std::optional<SplitStrategy> remembered);

}  // namespace halvane::sites
