#include "bypass/hello/strategy.hpp"

#include <algorithm>
#include <array>

namespace halvane::hello {
namespace {

struct Named {
  std::string_view name;
  SplitStrategy strategy;
};

// In the order error texts and the docs list them.
constexpr std::array<Named, 8> table{{{"sni-middle", SplitStrategy::sni_middle},
                                      {"sni-start", SplitStrategy::sni_start},
                                      {"fixed", SplitStrategy::fixed},
                                      {"tls-record", SplitStrategy::tls_record},
                                      {"oob", SplitStrategy::oob},
                                      {"disorder", SplitStrategy::disorder},
                                      {"decoy", SplitStrategy::decoy},
                                      {"auto", SplitStrategy::automatic}}};

constexpr auto names = [] {
  std::array<std::string_view, table.size()> out{};
  for (std::size_t i = 0; i < table.size(); ++i) out[i] = table[i].name;
  return out;
}();

constexpr std::array<SplitStrategy, 6> search_order{SplitStrategy::sni_middle, SplitStrategy::tls_record,
                                                    SplitStrategy::oob,        SplitStrategy::disorder,
                                                    SplitStrategy::decoy,      SplitStrategy::sni_start};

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

std::vector<SplitStrategy> auto_order(std::optional<SplitStrategy> remembered) {
  std::vector<SplitStrategy> order;
  const bool known = remembered && std::ranges::find(search_order, *remembered) != search_order.end();
  if (known) order.push_back(*remembered);
  for (auto s : search_order)
    if (!known || s != *remembered) order.push_back(s);
  return order;
}

}  // namespace halvane::hello
