#include "bypass/proxy/serve.hpp"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <poll.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <system_error>
#include <utility>

#include "base/unique_fd.hpp"
#include "bypass/proxy/capacity.hpp"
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

// One context's listener and pause, reachable from the shutdown wake-up.
struct Listener {
  explicit Listener(Runtime::ConnectionContext& c) : context(c), socket(c.loop), pause(c.loop) {}
  Runtime::ConnectionContext& context;
  ContextLoad& load = load_of(context.loop);
  Socket socket;
  Alarm pause;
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
asio::awaitable<void> connection_task(EventLoop& loop, int fd, std::shared_ptr<const Run> run, LoadTicket load,
                                      ConnectionSlot slot) {
  auto& counters = *run->counters;
  counters.connections.fetch_add(1, relaxed);
  counters.active.fetch_add(1, relaxed);
  Socket client(loop);
  // A client speaks first, and usually has by now: the first read tries at once.
  if (auto ec = client.assign(fd, true, true)) {
    end_connection(*run, "cannot register connection: " + io_text(ec));
    co_return;
  }
  auto upstream = co_await handle(client, *run);
  if (!upstream || upstream->served) {
    client.close();
    end_connection(*run, upstream ? std::nullopt : std::optional(upstream.error_text()));
    co_return;
  }
  relay(std::move(client), std::move(upstream->socket), std::move(run), std::move(upstream->answer), std::move(load),
        std::move(slot));
}

// Ends when the shutdown channel fires; the channel is looked at before the
// listener on every pass, and its wake-up cancels whatever the loop waits on.
asio::awaitable<void> accept_loop(std::shared_ptr<Listeners> group, std::size_t own, std::shared_ptr<const Run> run) {
  auto& listener = *group->all[own];
  const int fd = listener.socket.native_handle();
  while (!group->shutdown.fired()) {
    int conn = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    const bool took_one = conn >= 0;
    // Nearly out of descriptors: the reserve stays for the engine's own
    // needs, so this connection is refused like a failed accept.
    if (conn >= 0 && in_reserve(conn)) {
      ::close(conn);
      conn = -1;
      errno = EMFILE;
    }
    if (conn >= 0) {
      // Past the cap the client is closed at once: no buffer, no task.
      auto slot = ConnectionSlot::take();
      if (!slot) {
        ::close(conn);
        run->counters->refused.fetch_add(1, relaxed);
        continue;
      }
      const auto& all = group->all;
      auto& there = *all[place_connection(all.size(), own, [&](std::size_t k) { return all[k]->load.now(); })];
      // On another loop the task starts there, from its queue.
      auto& loop = there.context.loop;
      asio::co_spawn(loop.get_executor(), connection_task(loop, conn, run, LoadTicket(there.load), std::move(*slot)),
                     asio::detached);
      continue;
    }
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      listener.socket.exhausted(Socket::Wait::read);
      co_await listener.socket.async_wait(Socket::Wait::read, use_tuple);
      continue;
    }
    if (err == EINTR) continue;
    // accept takes a descriptor before it looks for a connection: with none
    // waiting, a full table refused nobody, and the next one's edge wakes this.
    if (!took_one && out_of_resources(err)) {
      pollfd waiting{fd, POLLIN, 0};
      if (::poll(&waiting, 1, 0) == 0) {
        listener.socket.exhausted(Socket::Wait::read);
        co_await listener.socket.async_wait(Socket::Wait::read, use_tuple);
        continue;
      }
    }
    run->counters->failures.fetch_add(1, relaxed);
    // Retrying at once would spin: nothing frees a descriptor until some
    // time passes. Each listener rests in proportion, so all of them
    // together try about as often as one would.
    if (out_of_resources(err)) co_await listener.pause.async_wait_for(exhausted_pause * group->all.size(), use_tuple);
  }
  listener.socket.close();
}

}  // namespace

result<tcp::endpoint> serve(Runtime& runtime, std::shared_ptr<const Run> run, ShutdownReceiver shutdown) {
  size_connection_cap();
  // A port asked for: first a plain bind, which fails while anything listens
  // there, another run of this engine included. A port the system picks is
  // taken by the first listener itself: released between a probe and the
  // listeners, it could go to another program meanwhile.
  std::vector<UniqueFd> fds;
  std::uint16_t port = run->config.port;
  if (port != 0) {
    auto probe = bind_loopback(port, false);
    if (!probe) return std::move(probe).take_error();
  }
  // Then one listener per connection context on that port, all bound
  // before any joins its loop.
  for (std::size_t i = 0; i < runtime.connection_contexts(); ++i) {
    auto fd = bind_loopback(port, true);
    if (!fd) return std::move(fd).take_error();
    if (i == 0) {
      auto bound = local_endpoint(*fd);
      if (!bound) return bound;
      port = bound->port();
      only_these_listeners(*fd, runtime.connection_contexts());
    }
    fds.push_back(std::move(*fd));
  }
  const tcp::endpoint address(asio::ip::address_v4::loopback(), port);
  auto group = std::make_shared<Listeners>(std::move(shutdown));
  for (std::size_t i = 0; i < fds.size(); ++i) {
    auto& loop = runtime.connection_context(i).loop;
    prepare_relay(loop);
    auto listener = std::make_unique<Listener>(runtime.connection_context(i));
    // Registered from here: the loop reaches the socket only once its accept
    // loop starts there.
    if (auto ec = listener->socket.assign_listener(fds[i].release())) {
      // Those already in their loops' sets end there, on the loops' own threads.
      for (auto& l : group->all) {
        auto& there = l->context.loop;
        there.post([l = std::move(l)] {});
      }
      return fail("cannot bind 127.0.0.1:" + std::to_string(run->config.port) + ": " + io_text(ec));
    }
    group->all.push_back(std::move(listener));
  }
  group->shutdown.on_fire([weak = std::weak_ptr(group)] {
    auto group = weak.lock();
    if (!group) return;
    for (auto& l : group->all)
      l->context.loop.post([group, l = l.get()] {
        l->socket.cancel();
        l->pause.cancel();
      });
  });
  for (std::size_t i = 0; i < group->all.size(); ++i)
    asio::co_spawn(group->all[i]->context.loop.get_executor(), accept_loop(group, i, run), asio::detached);
  return address;
}

}  // namespace halvane::proxy
