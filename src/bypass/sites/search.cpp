#include "bypass/sites/search.hpp"

#include <array>

namespace halvane::sites {
namespace {

constexpr std::array<SplitStrategy, 6> searched{SplitStrategy::sni_middle, SplitStrategy::tls_record,
                                                SplitStrategy::oob,        SplitStrategy::disorder,
                                                SplitStrategy::decoy,      SplitStrategy::sni_start};

}  // namespace

std::vector<SplitStrategy> search_order(std::optional<SplitStrategy> remembered) {
  std::vector<SplitStrategy> order;
  const bool known = remembered && std::ranges::find(searched, *remembered) != searched.end();
  if (known) order.push_back(*remembered);
  for (auto s : searched)
    if (!known || s != *remembered) order.push_back(s);
  return order;
}

}  // namespace halvane::sites
