// How new connections are spread over the connection contexts.
#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "bypass/proxy/placement.hpp"

namespace {

using halvane::proxy::least_loaded;
using halvane::proxy::place_connection;

TEST(least_loaded, the_fewest_wins_and_equal_ones_go_in_turn) {
  struct Case {
    std::vector<int> loads;
    std::size_t start;
    std::size_t want;
  };
  const Case cases[] = {
      {{0, 0, 0, 0}, 2, 2}, {{0, 0, 0, 0}, 6, 2},  // the turn counts on past the end
      {{1, 0, 1, 1}, 0, 1}, {{0, 3, 3, 3}, 1, 0},  // looks round past the end
      {{2, 1, 3, 1}, 2, 3},                        // the first of the fewest met from the start
      {{5, 5, 5}, 1, 1},    {{7}, 4, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(least_loaded(c.loads.size(), c.start, [&](std::size_t i) { return c.loads[i]; }), c.want)
        << "start " << c.start;
}

// A connection stays on the context that accepted it unless that one is
// clearly busier than the least loaded; a few long transfers (the
// eight-connection throughput) still end up one per context.
TEST(place_connection, stays_where_it_arrived_unless_clearly_busier) {
  struct Case {
    std::string_view name;
    std::vector<int> loads;
    std::size_t own;
    std::size_t want;
  };
  const Case cases[] = {
      {"all idle", {0, 0, 0, 0}, 2, 2},
      {"a second transfer where another context has none", {0, 1, 1, 1}, 2, 0},
      {"the second of two idle ones", {1, 0, 0, 1}, 3, 1},
      {"an even spread", {8, 8, 8, 8}, 1, 1},
      {"a little busier", {8, 10, 8, 8}, 1, 1},
      {"clearly busier", {8, 11, 8, 9}, 1, 2},  // the first least loaded met after it
      {"held up", {20, 4, 5, 6}, 0, 1},
      {"one context", {7}, 0, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(place_connection(c.loads.size(), c.own, [&](std::size_t i) { return c.loads[i]; }), c.want) << c.name;
}

}  // namespace
