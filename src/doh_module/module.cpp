// The DNS-over-HTTPS client as a loadable module: the client itself, run on a
// thread of its own behind the C interface in bypass/dns/doh_module.h.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bypass/dns/doh_client.hpp"
#include "bypass/dns/doh_module_address.hpp"

namespace halvane::dns {
namespace {

namespace asio = boost::asio;

// One open resolver. Members are destroyed in reverse order, so doh goes before the io_context
// whose executor it was made with. The work guard keeps run() from returning while no lookup is
// pending; the thread has to be joined before the object is deleted.
struct Client {
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::shared_ptr<DohClient> doh;
  std::thread thread;
};

// Cuts the text to fit and always ends it with NUL when there is room for one: with size 8, at
// most 7 characters are copied. A size of 0 writes nothing.
void copy_error(const std::string& text, char* out, std::size_t size) {
  if (size == 0) return;
  const std::size_t n = std::min(text.size(), size - 1);
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

DohOptions options_from(const halvane_doh_settings& s) {
  DohOptions o;
  // Drops any servers a default DohOptions brings, so that just the caller's are asked.
  o.servers.clear();
  for (std::size_t i = 0; i < s.server_count; ++i)
    o.servers.emplace_back(from_module(s.servers[i].address), s.servers[i].port);
  o.host = s.host;
  o.path = s.path;
  o.trusted_pem.assign(s.trusted_pem, s.trusted_pem_size);
  o.timeout = std::chrono::milliseconds(s.timeout_ms);
  o.attempts = s.attempts;
  o.pool_size = s.pool_size;
  o.cache_entries = s.cache_entries;
  o.negative_ttl_cap = std::chrono::seconds(s.negative_ttl_cap_s);
  return o;
}

// Returns the handle that lookup and close take, or null with the reason in `error`. Exceptions
// are turned into text here, because they must not cross the C interface.
void* open(const halvane_doh_settings* settings, char* error, std::size_t error_size) {
  try {
    auto client = std::make_unique<Client>();
    auto doh = make_doh_client(client->io.get_executor(), options_from(*settings));
    if (!doh) {
      copy_error(doh.error_text(), error, error_size);
      return nullptr;
    }
    client->doh = std::move(*doh);
    // The thread keeps a pointer to io, which stays valid because the Client is on the heap and
    // release() hands it over without moving it.
    client->thread = std::thread([io = &client->io] { io->run(); });
    return client.release();
  } catch (const std::exception& e) {
    copy_error(std::string("cannot start the resolver: ") + e.what(), error, error_size);
    return nullptr;
  }
}

// Calls `done` on the client's thread. The addresses and the error text belong to this frame, so
// the callback must copy what it wants to keep.
asio::awaitable<void> run_lookup(std::shared_ptr<DohClient> doh, std::string host, halvane_doh_done done,
                                 void* context) {
  std::string error;
  std::vector<halvane_doh_address> addresses;
  try {
    auto r = co_await doh->lookup(std::move(host));
    if (r) {
      for (const auto& a : *r) addresses.push_back(to_module(a));
    } else {
      error = r.error_text();
    }
  } catch (const std::exception& e) {
    error = std::string("lookup failed: ") + e.what();
  }
  if (error.empty()) {
    done(context, nullptr, addresses.data(), addresses.size());
  } else {
    done(context, error.c_str(), nullptr, 0);
  }
}

void lookup(void* handle, const char* host, std::size_t host_size, halvane_doh_done done, void* context) {
  auto* client = static_cast<Client*>(handle);
  try {
    // The host is copied because the coroutine runs later on the other thread, when the caller's
    // buffer may be gone. The coroutine also gets its own reference to doh, so it outlasts the
    // reset in close.
    asio::co_spawn(client->io, run_lookup(client->doh, std::string(host, host_size), done, context), asio::detached);
  } catch (const std::exception& e) {
    done(context, (std::string("lookup failed: ") + e.what()).c_str(), nullptr, 0);
  }
}

void close(void* handle) {
  auto* client = static_cast<Client*>(handle);
  // Dropped on the thread, where the last lookup's frame may still be unwinding.
  asio::post(client->io, [client] { client->doh.reset(); });
  // Released after the post, so run() still has the reset to carry out before it can return. join
  // then waits for lookups in progress to finish, which is why close must not be called from a
  // `done` callback on that same thread.
  client->work.reset();
  client->thread.join();
  delete client;
}

// Has static storage, so the pointer handed out stays valid for as long as the library is loaded.
constexpr halvane_doh_module module{HALVANE_DOH_ABI, open, lookup, close};

}  // namespace
}  // namespace halvane::dns

extern "C" __attribute__((visibility("default"))) const halvane_doh_module* halvane_doh_module() {
  return &halvane::dns::module;
}
