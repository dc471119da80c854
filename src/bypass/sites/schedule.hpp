#pragma once
// When the site memory is written while the engine runs: after a change, at
// once if the last write is an interval old, else once when it is, on the
// engine's lane for small state files.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include <memory>

#include "bypass/sites/sites.hpp"

namespace halvane::sites {

// Threads: any. `io` runs the wait; `local` the write, and must outlive it.
void save_soon(const std::shared_ptr<SiteMemory>& memory, const boost::asio::any_io_executor& io,
               boost::asio::thread_pool& local);

}  // namespace halvane::sites
