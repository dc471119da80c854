#pragma once
// One run of the local proxy: what its accept loop and every connection task
// share, and how each connection ends.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include <memory>
#include <optional>
#include <string>

#include "bypass/dns/resolve.hpp"
#include "bypass/failures.hpp"
#include "bypass/records.hpp"
#include "bypass/sites/sites.hpp"
#include "bypass/text_slot.hpp"

namespace halvane::proxy {

// Threads: any; nothing in it changes once the run has started.
struct Run {
  bypass::BypassConfig config;
  std::shared_ptr<bypass::ProxyCounters> counters;
  std::shared_ptr<bypass::FailureLog> failure_log;  // the latest connection failures, the sites reached
  std::shared_ptr<dns::DohClient> resolver;         // none: the system resolver
  boost::asio::thread_pool* local = nullptr;        // for state files, never behind lookups
  boost::asio::any_io_executor io;                  // for timers of work beside the connections
  std::shared_ptr<sites::SiteMemory> sites;         // what "auto" remembers; saved on `local`
  std::shared_ptr<bypass::TextSlot> auto_strategy;  // what got the latest "auto" site through
};

// The end of every connection: a failure's text goes to the failure log and
// is counted, then the connection stops counting as active.
void end_connection(const Run& run, std::optional<std::string> failure);

}  // namespace halvane::proxy
