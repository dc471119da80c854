#include "bypass/sites/schedule.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace halvane::sites {
namespace {

void write_after(const std::shared_ptr<SiteMemory>& memory, const boost::asio::any_io_executor& io,
                 boost::asio::thread_pool& local, milliseconds wait);

void write_now(const std::shared_ptr<SiteMemory>& memory, const boost::asio::any_io_executor& io,
               boost::asio::thread_pool& local, bool timer) {
  boost::asio::post(local, [memory, io, &local, timer] {
    if (auto again = memory->save_due(timer)) write_after(memory, io, local, *again);
  });
}

void write_after(const std::shared_ptr<SiteMemory>& memory, const boost::asio::any_io_executor& io,
                 boost::asio::thread_pool& local, milliseconds wait) {
  auto timer = std::make_shared<boost::asio::steady_timer>(io, wait);
  timer->async_wait([timer, memory, io, &local](const boost::system::error_code& ec) {
    // Nothing cancels it; were it, the stop or the controller's end writes the memory.
    if (!ec) write_now(memory, io, local, true);
  });
}

}  // namespace

void save_soon(const std::shared_ptr<SiteMemory>& memory, const boost::asio::any_io_executor& io,
               boost::asio::thread_pool& local) {
  const auto wait = memory->save_wait();
  if (!wait) return;
  if (wait->count() == 0)
    write_now(memory, io, local, false);
  else
    write_after(memory, io, local, *wait);
}

}  // namespace halvane::sites
