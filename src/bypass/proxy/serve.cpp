#include "bypass/proxy/serve.hpp"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <system_error>
#include <utility>

#include "base/unique_fd.hpp"
#include "bypass/proxy/descriptors.hpp"
#include "bypass/proxy/handle.hpp"
#include "bypass/proxy/io.hpp"
#include "bypass/proxy/placement.hpp"
#include "bypass/proxy/relay.hpp"

namespace halvane::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr int listen_backlog = 128;
// How long the loop rests when the process or system is out of descriptors or memory.
constexpr auto exhausted_pause = std::chrono::milliseconds(50);
constexpr auto relaxed = std::memory_order_relaxed;

std::string os_text(int err) { return std::system_category().message(err); }

// A socket on 127.0.0.1:port, non-blocking, close-on-exec, SO_REUSEADDR and
// TCP_NODELAY; with `shared`, SO_REUSEPORT too, and listening (backlog 128).
result<UniqueFd> bind_loopback(std::uint16_t port, bool shared) {
  auto failed = [port](int err) { return fail("cannot bind 127.0.0.1:" + std::to_string(port) + ": " + os_text(err)); };
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return failed(errno);
  int one = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return failed(errno);
  if (shared && ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) return failed(errno);
  // Every accepted socket inherits it, one call fewer per connection; a
  // failure is ignored, as on the connection itself.
  (void)::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return failed(errno);
  if (shared && ::listen(fd.get(), listen_backlog) != 0) return failed(errno);
  return fd;
}

// Another socket of the same user may still join the port's group after the
// start; the kernel then hands connections only to the first `count`, ours,
// picked at random (as evenly as its own hash would). Without this (kernels
// before 4.5) the hash spreads them over every member.
void only_these_listeners(const UniqueFd& fd, std::size_t count) {
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<std::uint32_t>(SKF_AD_OFF + SKF_AD_RANDOM)),
      BPF_STMT(BPF_ALU | BPF_MOD | BPF_K, static_cast<std::uint32_t>(count)),
      BPF_STMT(BPF_RET | BPF_A, 0),
  };
  sock_fprog prog{static_cast<unsigned short>(std::size(code)), code};
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &prog, sizeof prog);
}

result<tcp::endpoint> local_endpoint(const UniqueFd& fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return fail("cannot read local address: " + os_text(errno));
  return tcp::endpoint(asio::ip::address_v4(ntohl(addr.sin_addr.s_addr)), ntohs(addr.sin_port));
}

bool out_of_resources(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

// One context's listener and pause timer, reachable from the shutdown wake-up.
struct Listener {
  explicit Listener(Runtime::ConnectionContext& c) : context(c), acceptor(c.io), pause(c.io) {}
  Runtime::ConnectionContext& context;
  ContextLoad& load = load_of(context.io);
  tcp::acceptor acceptor;
  asio::steady_timer pause;
};

// What the accept loops of one run share. The last loop to end drops it, and
// with it the shutdown receiver: the run's listeners are then all closed.
struct Listeners {
  explicit Listeners(ShutdownReceiver s) : shutdown(std::move(s)) {}
  ShutdownReceiver shutdown;
  std::vector<std::unique_ptr<Listener>> all;
};

// Counts the connection, runs its setup, then hands both sockets to the relay,
// which ends the connection; so an idle relayed connection keeps no frame.
asio::awaitable<void> connection_task(int fd, std::shared_ptr<const Run> run, LoadTicket load) {
  auto& counters = *run->counters;
  counters.connections.fetch_add(1, relaxed);
  counters.active.fetch_add(1, relaxed);
  const auto ex = co_await asio::this_coro::executor;
  tcp::socket client(ex);
  boost::system::error_code ec;
  client.assign(tcp::v4(), fd, ec);
  if (!ec) mark_non_blocking(client);
  if (ec) {
    if (!client.is_open()) ::close(fd);
    end_connection(*run, "cannot register connection: " + io_text(ec));
    co_return;
  }
  auto upstream = co_await handle(client, *run);
  if (!upstream) {
    client.close(ec);
    end_connection(*run, upstream.error_text());
    co_return;
  }
  relay(std::move(client), std::move(upstream->socket), std::move(run), std::move(upstream->answer), std::move(load));
}

// Ends when the shutdown channel fires; the channel is looked at before the
// listener on every pass, and its wake-up cancels whatever the loop waits on.
asio::awaitable<void> accept_loop(std::shared_ptr<Listeners> group, std::size_t own, std::shared_ptr<const Run> run) {
  auto& listener = *group->all[own];
  const int fd = listener.acceptor.native_handle();
  while (!group->shutdown.fired()) {
    int conn = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    // Nearly out of descriptors: the reserve stays for the engine's own
    // needs, so this connection is refused like a failed accept.
    if (conn >= 0 && in_reserve(conn)) {
      ::close(conn);
      conn = -1;
      errno = EMFILE;
    }
    if (conn >= 0) {
      const auto& all = group->all;
      auto& there = *all[place_connection(all.size(), own, [&](std::size_t k) { return all[k]->load.now(); })];
      auto ex = there.context.io.get_executor();
      LoadTicket load(there.load);
      if (&there == &listener) {
        asio::co_spawn(ex, connection_task(conn, run, std::move(load)), asio::detached);
      } else {
        asio::post(ex, [ex, conn, run, load = std::move(load)]() mutable {
          asio::co_spawn(ex, connection_task(conn, std::move(run), std::move(load)), asio::detached);
        });
      }
      continue;
    }
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      co_await listener.acceptor.async_wait(tcp::acceptor::wait_read, use_tuple);
      continue;
    }
    if (err == EINTR) continue;
    run->counters->failures.fetch_add(1, relaxed);
    // Retrying at once would spin: nothing frees a descriptor until some
    // time passes. Each listener rests in proportion, so all of them
    // together try about as often as one would.
    if (out_of_resources(err)) {
      listener.pause.expires_after(exhausted_pause * group->all.size());
      co_await listener.pause.async_wait(use_tuple);
    }
  }
  boost::system::error_code ec;
  listener.acceptor.close(ec);
}

}  // namespace

result<tcp::endpoint> serve(Runtime& runtime, std::shared_ptr<const Run> run, ShutdownReceiver shutdown) {
  // First a plain bind: it fails while anything listens on the port, another
  // run of this engine included, and it picks the port when 0 was asked.
  auto probe = bind_loopback(run->config.port, false);
  if (!probe) return std::move(probe).take_error();
  auto address = local_endpoint(*probe);
  if (!address) return address;
  probe->reset();

  // The relays' own descriptors are opened now, not on a first connection
  // that may find none left.
  for (std::size_t i = 0; i < runtime.connection_contexts(); ++i)
    if (!prepare_relay(runtime.connection_context(i).io.get_executor()))
      return fail("cannot bind 127.0.0.1:" + std::to_string(run->config.port) + ": " + os_text(errno));

  // Then one listener per connection context on that port.
  auto group = std::make_shared<Listeners>(std::move(shutdown));
  for (std::size_t i = 0; i < runtime.connection_contexts(); ++i) {
    auto fd = bind_loopback(address->port(), true);
    if (!fd) return std::move(fd).take_error();
    if (i == 0) only_these_listeners(*fd, runtime.connection_contexts());
    auto listener = std::make_unique<Listener>(runtime.connection_context(i));
    boost::system::error_code ec;
    listener->acceptor.assign(tcp::v4(), fd->get(), ec);
    if (ec) return fail("cannot bind 127.0.0.1:" + std::to_string(run->config.port) + ": " + io_text(ec));
    fd->release();
    group->all.push_back(std::move(listener));
  }
  group->shutdown.on_fire([weak = std::weak_ptr(group)] {
    auto group = weak.lock();
    if (!group) return;
    for (auto& l : group->all)
      asio::post(l->acceptor.get_executor(), [group, l = l.get()] {
        boost::system::error_code ec;
        l->acceptor.cancel(ec);
        l->pause.cancel();
      });
  });
  for (std::size_t i = 0; i < group->all.size(); ++i)
    asio::co_spawn(group->all[i]->context.io, accept_loop(group, i, run), asio::detached);
  return address;
}

}  // namespace halvane::proxy
