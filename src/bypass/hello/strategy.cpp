#include "bypass/hello/strategy.hpp"

#include <algorithm>
#include <array>

namespace halvane::hello {
namespace {

constexpr std::array<std::string_view, 7> names{"sni-middle", "sni-start", "fixed", "tls-record",
                                                "oob",        "disorder",  "auto"};

constexpr std::array<SplitStrategy, 5> search_order{SplitStrategy::sni_middle, SplitStrategy::tls_record,
                                                    SplitStrategy::oob, SplitStrategy::disorder,
                                                    SplitStrategy::sni_start};

}  // namespace

std::string_view to_string(SplitStrategy s) {
  const auto i = static_cast<std::size_t>(s);
  return i < names.size() ? names[i] : names[0];
}

std::optional<SplitStrategy> parse_strategy(std::string_view text) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == text) return static_cast<SplitStrategy>(i);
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
