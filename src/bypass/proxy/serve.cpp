#include "bypass/proxy/serve.hpp"

#include <arpa/inet.h>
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
#include <system_error>
#include <utility>

#include "base/unique_fd.hpp"
#include "bypass/proxy/descriptors.hpp"
#include "bypass/proxy/handle.hpp"
#include "bypass/proxy/io.hpp"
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

// 127.0.0.1 only, non-blocking, close-on-exec, SO_REUSEADDR, TCP_NODELAY, backlog 128.
result<UniqueFd> bind_loopback(std::uint16_t port) {
  auto failed = [port](int err) { return fail("cannot bind 127.0.0.1:" + std::to_string(port) + ": " + os_text(err)); };
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return failed(errno);
  int one = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return failed(errno);
  // Every accepted socket inherits it, one call fewer per connection; a
  // failure is ignored, as on the connection itself.
  (void)::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return failed(errno);
  if (::listen(fd.get(), listen_backlog) != 0) return failed(errno);
  return fd;
}

result<tcp::endpoint> local_endpoint(const UniqueFd& fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return fail("cannot read local address: " + os_text(errno));
  return tcp::endpoint(asio::ip::address_v4(ntohl(addr.sin_addr.s_addr)), ntohs(addr.sin_port));
}

bool out_of_resources(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

// The loop's listener and pause timer, reachable from the shutdown wake-up.
struct Listener {
  explicit Listener(const asio::strand<asio::io_context::executor_type>& ex) : acceptor(ex), pause(ex) {}
  tcp::acceptor acceptor;
  asio::steady_timer pause;
};

// The connection's place in its context's count of connections in setup.
class InSetup {
 public:
  explicit InSetup(std::atomic<std::size_t>& count) : count_(&count) {}
  InSetup(InSetup&& other) noexcept : count_(std::exchange(other.count_, nullptr)) {}
  InSetup& operator=(InSetup&&) = delete;
  ~InSetup() { leave(); }
  void leave() {
    if (count_) count_->fetch_sub(1, relaxed);
    count_ = nullptr;
  }

 private:
  std::atomic<std::size_t>* count_;
};

// Counts the connection, runs its setup, then hands both sockets to the relay,
// which ends the connection; so an idle relayed connection keeps no frame.
asio::awaitable<void> connection_task(int fd, std::shared_ptr<const Run> run, InSetup in_setup) {
  auto& counters = *run->counters;
  counters.connections.fetch_add(1, relaxed);
  counters.active.fetch_add(1, relaxed);
  const auto ex = co_await asio::this_coro::executor;
  tcp::socket client(ex);
  boost::system::error_code ec;
  client.assign(tcp::v4(), fd, ec);
  if (!ec) client.non_blocking(true, ec);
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
  in_setup.leave();
  relay(std::move(client), std::move(*upstream), std::move(run));
}

// Ends when the shutdown channel fires; the channel is looked at before the
// listener on every pass, and its wake-up cancels whatever the loop waits on.
asio::awaitable<void> accept_loop(Runtime& runtime, std::shared_ptr<Listener> listener, std::shared_ptr<const Run> run,
                                  ShutdownReceiver shutdown) {
  shutdown.on_fire([listener] {
    asio::post(listener->acceptor.get_executor(), [listener] {
      boost::system::error_code ec;
      listener->acceptor.cancel(ec);
      listener->pause.cancel();
    });
  });
  const int fd = listener->acceptor.native_handle();
  while (!shutdown.fired()) {
    int conn = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    // Nearly out of descriptors: the reserve stays for the engine's own
    // needs, so this connection is refused like a failed accept.
    if (conn >= 0 && in_reserve(conn)) {
      ::close(conn);
      conn = -1;
      errno = EMFILE;
    }
    if (conn >= 0) {
      // The whole connection runs on one connection context, while this
      // loop goes straight back to accepting.
      auto& context = runtime.next_connection_context();
      auto ex = context.io.get_executor();
      asio::post(ex, [ex, conn, run, in_setup = InSetup(context.in_setup)]() mutable {
        asio::co_spawn(ex, connection_task(conn, std::move(run), std::move(in_setup)), asio::detached);
      });
      continue;
    }
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      co_await listener->acceptor.async_wait(tcp::acceptor::wait_read, use_tuple);
      continue;
    }
    if (err == EINTR) continue;
    run->counters->failures.fetch_add(1, relaxed);
    // Retrying at once would spin: nothing frees a descriptor until some time passes.
    if (out_of_resources(err)) {
      listener->pause.expires_after(exhausted_pause);
      co_await listener->pause.async_wait(use_tuple);
    }
  }
  boost::system::error_code ec;
  listener->acceptor.close(ec);
}

}  // namespace

result<tcp::endpoint> serve(Runtime& runtime, std::shared_ptr<const Run> run, ShutdownReceiver shutdown) {
  auto fd = bind_loopback(run->config.port);
  if (!fd) return std::move(fd).take_error();
  auto address = local_endpoint(*fd);
  if (!address) return address;

  // The relays' own descriptors are opened now, not on a first connection
  // that may find none left.
  for (std::size_t i = 0; i < runtime.connection_contexts(); ++i)
    if (!prepare_relay(runtime.connection_context(i).get_executor()))
      return fail("cannot bind 127.0.0.1:" + std::to_string(run->config.port) + ": " + os_text(errno));

  auto strand = asio::make_strand(runtime.io());
  auto listener = std::make_shared<Listener>(strand);
  boost::system::error_code ec;
  listener->acceptor.assign(tcp::v4(), fd->get(), ec);
  if (ec) return fail("cannot bind 127.0.0.1:" + std::to_string(run->config.port) + ": " + io_text(ec));
  fd->release();

  asio::co_spawn(strand, accept_loop(runtime, std::move(listener), std::move(run), std::move(shutdown)),
                 asio::detached);
  return address;
}

}  // namespace halvane::proxy
