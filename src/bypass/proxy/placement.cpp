#include "bypass/proxy/placement.hpp"

#include <boost/asio/execution_context.hpp>

namespace halvane::proxy {

namespace asio = boost::asio;

namespace {

// Destroyed with the context's other services, after its queued connections
// (and their tickets) are gone.
struct LoadService : asio::execution_context::service {
  static inline asio::execution_context::id id;
  explicit LoadService(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
  void shutdown() override {}
  ContextLoad load;
};

}  // namespace

ContextLoad& load_of(asio::execution_context& ctx) { return asio::use_service<LoadService>(ctx).load; }

ContextLoad& load_of(const asio::any_io_executor& ex) { return load_of(asio::query(ex, asio::execution::context)); }

}  // namespace halvane::proxy
