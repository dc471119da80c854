// Time limits on loopback sockets that share one timer per context: each due
// limit ends its socket's wait on time, in whatever order the limits were set,
// and one that ended before it was due never touches its socket.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/loop/deadline.hpp"
#include "base/loop/loop.hpp"
#include "base/loop/socket.hpp"
#include "base/unique_fd.hpp"

namespace {

namespace asio = boost::asio;
using halvane::Alarm;
using halvane::Deadline;
using halvane::EventLoop;
using halvane::Socket;
using halvane::UniqueFd;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;

struct Case {
  std::string name;
  ms set_at;  // when the limit is set, from the start
  ms limit;
  std::optional<ms> ended_at;  // when its owner ends it, from the start; never when empty
  Deadline::OnExpiry action = Deadline::OnExpiry::cancel;
};

struct Outcome {
  bool done = false;
  boost::system::error_code ec;  // of the wait the limit guards
  ms at{};                       // when that wait ended, from the start
  bool expired = false;
  bool open = false;
  bool readable_after = false;  // a byte the peer sent later still arrived
};

// The peer sends one byte this long after the start: it ends the waits that
// no limit ended, and shows that a cancelled socket still reads.
constexpr ms peer_sends_at = 450ms;
// How late a due limit may act on a machine shared with other work.
constexpr ms late_by = 100ms;

asio::awaitable<void> sleep_until(EventLoop& loop, std::chrono::steady_clock::time_point t) {
  Alarm alarm(loop);
  co_await alarm.async_wait_until(t, use_tuple);
}

asio::awaitable<void> run_case(const Case& c, Socket& s, std::chrono::steady_clock::time_point start, Outcome& out) {
  auto& loop = s.loop();
  co_await sleep_until(loop, start + c.set_at);
  std::optional<Deadline> deadline;
  deadline.emplace(s, c.limit, c.action);
  if (c.ended_at) {
    co_await sleep_until(loop, start + *c.ended_at);
    deadline.reset();
  }
  auto [ec] = co_await s.async_wait(Socket::Wait::read, use_tuple);
  out.ec = ec;
  out.at = std::chrono::duration_cast<ms>(std::chrono::steady_clock::now() - start);
  out.expired = deadline && deadline->expired();
  out.open = s.is_open();
  if (out.open) {
    co_await sleep_until(loop, start + peer_sends_at + 20ms);
    char byte = 0;
    boost::system::error_code rec;
    out.readable_after = s.read_some(asio::buffer(&byte, 1), rec) == 1 && !rec;
  }
  out.done = true;
}

TEST(socket_deadline, due_limits_end_their_waits_on_time_and_ended_ones_never_act) {
  using enum Deadline::OnExpiry;
  // The timer is set for the earliest limit and, while it waits, a later
  // shorter one is due long before: it must be set for that one instead.
  const std::vector<Case> cases = {
      {"a long limit set first", 0ms, 300ms, {}, close},
      {"a shorter one set later is due first", 30ms, 40ms, {}, cancel},
      {"same length as the first, ended before due", 0ms, 300ms, 50ms, close},
      {"head of its queue, ended early", 0ms, 250ms, 10ms, cancel},
      {"behind that head, still due on time", 5ms, 250ms, {}, cancel},
      {"far beyond the test, ended", 0ms, 60'000ms, 20ms, close},
      {"two at once, the first", 10ms, 250ms, {}, close},
      {"two at once, the second", 10ms, 250ms, {}, cancel},
  };

  EventLoop loop;
  std::vector<Socket> sockets;
  std::vector<UniqueFd> peers;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
    sockets.emplace_back(loop);
    ASSERT_FALSE(sockets.back().assign(pair[0], false, true));
    peers.emplace_back(pair[1]);
  }
  std::vector<Outcome> outcomes(cases.size());
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < cases.size(); ++i)
    asio::co_spawn(loop.get_executor(), run_case(cases[i], sockets[i], start, outcomes[i]), asio::detached);
  asio::co_spawn(
      loop.get_executor(),
      [&]() -> asio::awaitable<void> {
        co_await sleep_until(loop, start + peer_sends_at);
        const char byte = 'x';
        for (auto& p : peers) (void)!::send(p.get(), &byte, 1, MSG_NOSIGNAL);
        co_await sleep_until(loop, start + 2s);
        loop.stop();
      },
      asio::detached);
  loop.run();

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const auto& o = outcomes[i];
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(o.done);
    const bool due = !c.ended_at || *c.ended_at >= c.set_at + c.limit;
    EXPECT_EQ(o.expired, due);
    if (due) {
      EXPECT_EQ(o.ec, asio::error::operation_aborted);
      EXPECT_GE(o.at, c.set_at + c.limit);
      EXPECT_LT(o.at, c.set_at + c.limit + late_by);
      // Cancelled, the socket still reads what comes later; closed, it is gone.
      EXPECT_EQ(o.open, c.action == cancel);
      EXPECT_EQ(o.readable_after, c.action == cancel);
    } else {
      EXPECT_FALSE(o.ec) << o.ec.message();
      EXPECT_GE(o.at, peer_sends_at);
      EXPECT_TRUE(o.open);
      EXPECT_TRUE(o.readable_after);
    }
  }
}

}  // namespace
