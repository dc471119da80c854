#include "bypass/hello/strategy.hpp"

#include <array>

namespace halvane::hello {
namespace {

struct Named {
  std::string_view name;
  SplitStrategy strategy;
};

// In the order error texts and the docs list them.
constexpr std::array<Named, 10> table{{{"sni-middle", SplitStrategy::sni_middle},
                                       {"sni-start", SplitStrategy::sni_start},
                                       {"fixed", SplitStrategy::fixed},
                                       {"tls-record", SplitStrategy::tls_record},
                                       {"oob", SplitStrategy::oob},
                                       {"disorder", SplitStrategy::disorder},
                                       {"decoy", SplitStrategy::decoy},
                                       {"decoy-md5", SplitStrategy::decoy_md5},
                                       {"decoy-ttl", SplitStrategy::decoy_ttl},
                                       {"auto", SplitStrategy::automatic}}};

constexpr auto names = [] {
  std::array<std::string_view, table.size()> out{};
  for (std::size_t i = 0; i < table.size(); ++i) out[i] = table[i].name;
  return out;
}();

}  // namespace

std::string_view to_string(SplitStrategy s) {
  for (const auto& t : table)
    if (t.strategy == s) return t.name;
  return table[0].name;
}

std::optional<SplitStrategy> parse_strategy(std::string_view text) {
  for (const auto& t : table)
    if (t.name == text) return t.strategy;
  return std::nullopt;
}

std::span<const std::string_view> strategy_names() { return names; }

}  // namespace halvane::hello
