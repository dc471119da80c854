// How new connections are spread over the connection contexts.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "base/runtime.hpp"

namespace {

using halvane::least_loaded;
using halvane::Runtime;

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

// Connections that arrive together each get a context of their own (the
// eight-connection throughput relies on it); one held up in setup is passed by.
TEST(connection_context, spreads_and_passes_a_held_up_context_by) {
  Runtime runtime(1, 1, 4);
  std::set<const Runtime::ConnectionContext*> seen;
  std::vector<Runtime::ConnectionContext*> taken;
  for (int i = 0; i < 4; ++i) {
    auto& c = runtime.next_connection_context();
    seen.insert(&c);
    taken.push_back(&c);
  }
  EXPECT_EQ(seen.size(), 4u);
  for (std::size_t i = 1; i < taken.size(); ++i) taken[i]->in_setup.fetch_sub(1);

  // taken[0] still has its connection in setup: the next three take the other three.
  seen.clear();
  for (int i = 0; i < 3; ++i) seen.insert(&runtime.next_connection_context());
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_FALSE(seen.count(taken[0]));
  runtime.shutdown();
}

}  // namespace
