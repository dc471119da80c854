#include "bypass/dns/doh_module_client.hpp"

#include <dlfcn.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <string>
#include <vector>

#include "bypass/dns/doh_module_address.hpp"

namespace halvane::dns {
namespace {

namespace asio = boost::asio;
using Addresses = std::vector<asio::ip::address>;

const std::string cannot_load = "cannot load the DNS-over-HTTPS module: ";

// Never unloaded: the TLS library it brings does not unload cleanly, and a
// second dlopen of a loaded module only counts a reference.
result<const halvane_doh_module*> load(const std::filesystem::path& path) {
  if (!path.is_absolute()) return fail(cannot_load + "no absolute path for it");  // no search path may choose it
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return fail(cannot_load + ::dlerror());
  auto entry = reinterpret_cast<halvane_doh_entry>(::dlsym(handle, HALVANE_DOH_ENTRY));
  const halvane_doh_module* module = entry ? entry() : nullptr;
  if (!module || module->abi != HALVANE_DOH_ABI) {
    ::dlclose(handle);
    return fail(cannot_load + path.string() + " is not a module of this version");
  }
  return module;
}

// Whether an execution context still runs what is posted to it: cleared under
// the lock while the context shuts down, before it destroys what it queued. A
// lookup that completes after that is left alone, since destroying the frame
// that waits for it would touch a context that is gone; that happens only
// when the program exits during a lookup.
struct Life {
  std::mutex mu;
  bool alive = true;
};

class LifeService final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit LifeService(asio::execution_context& ctx) : service(ctx) {}
  const std::shared_ptr<Life> life = std::make_shared<Life>();

 private:
  void shutdown() override {
    std::lock_guard lock(life->mu);
    life->alive = false;
  }
};

// A lookup handed to the module. Its completion runs on the executor the
// caller waits on, and the client's reference goes back there with it: the
// module's thread must never be the one that closes the client.
template <class Handler, class Client>
struct Waiting {
  Handler handler;
  asio::any_io_executor ex;
  std::shared_ptr<Life> life;
  std::shared_ptr<Client> client;

  static void done(void* context, const char* error, const halvane_doh_address* addresses, std::size_t count) {
    std::unique_ptr<Waiting> w(static_cast<Waiting*>(context));
    Addresses found;
    for (std::size_t i = 0; i < count; ++i) found.push_back(from_module(addresses[i]));
    result<Addresses> outcome = error ? result<Addresses>(fail(error)) : result<Addresses>(std::move(found));
    std::lock_guard lock(w->life->mu);
    if (!w->life->alive) {
      (void)w.release();
      return;
    }
    asio::post(w->ex, [handler = std::move(w->handler), outcome = std::move(outcome),
                       client = std::move(w->client)]() mutable { std::move(handler)(std::move(outcome)); });
  }
};

class ModuleClient final : public DohClient, public std::enable_shared_from_this<ModuleClient> {
 public:
  ModuleClient(asio::any_io_executor ex, const halvane_doh_module& module, void* client)
      : ex_(std::move(ex)), module_(module), client_(client) {}
  ~ModuleClient() override { module_.close(client_); }
  ModuleClient(const ModuleClient&) = delete;
  ModuleClient& operator=(const ModuleClient&) = delete;

  asio::awaitable<result<Addresses>> lookup(std::string host) override {
    return asio::async_initiate<decltype(asio::use_awaitable), void(result<Addresses>)>(
        [self = shared_from_this()](auto handler, const std::string& host) mutable {
          self->start(std::move(handler), std::move(self), host);
        },
        asio::use_awaitable, std::move(host));
  }

 private:
  template <class Handler>
  void start(Handler handler, std::shared_ptr<ModuleClient> self, const std::string& host) {
    auto ex = asio::get_associated_executor(handler, ex_);
    auto life = asio::use_service<LifeService>(asio::query(ex, asio::execution::context)).life;
    using W = Waiting<Handler, ModuleClient>;
    auto* w = new W{std::move(handler), std::move(ex), std::move(life), std::move(self)};
    module_.lookup(client_, host.data(), host.size(), &W::done, w);
  }

  asio::any_io_executor ex_;
  const halvane_doh_module& module_;
  void* const client_;
};

}  // namespace

result<std::shared_ptr<DohClient>> module_doh_client(boost::asio::any_io_executor ex,
                                                    const std::filesystem::path& module, const DohOptions& options) {
  auto loaded = load(module);
  if (!loaded) return std::move(loaded).take_error();
  std::vector<halvane_doh_server> servers;
  for (const auto& e : options.servers) servers.push_back({to_module(e.address()), e.port()});
  const halvane_doh_settings settings{
      .servers = servers.data(),
      .server_count = servers.size(),
      .host = options.host.c_str(),
      .path = options.path.c_str(),
      .trusted_pem = options.trusted_pem.data(),
      .trusted_pem_size = options.trusted_pem.size(),
      .timeout_ms = options.timeout.count(),
      .attempts = options.attempts,
      .pool_size = options.pool_size,
      .cache_entries = options.cache_entries,
      .negative_ttl_cap_s = options.negative_ttl_cap.count(),
  };
  char error[512] = "";
  void* client = (*loaded)->open(&settings, error, sizeof error);
  if (!client) return fail(error);
  return std::shared_ptr<DohClient>(std::make_shared<ModuleClient>(std::move(ex), **loaded, client));
}

std::filesystem::path doh_module_beside_executable() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};  // not absolute: loading then fails
  return exe.parent_path() / "halvane-doh.so";
}

result<std::shared_ptr<DohClient>> module_doh_resolver(boost::asio::any_io_executor ex) {
  return module_doh_client(std::move(ex), doh_module_beside_executable(), DohOptions{});
}

}  // namespace halvane::dns
