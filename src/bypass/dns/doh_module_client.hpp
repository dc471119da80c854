#pragma once
// The DNS-over-HTTPS client loaded from its module, so that a run without DoH
// never maps TLS: the same client as make_doh_client, behind a C interface.
#include <boost/asio/any_io_executor.hpp>

#include <filesystem>
#include <memory>

#include "base/result.hpp"
#include "bypass/dns/doh_client.hpp"

namespace halvane::dns {

// Loads the module at `module` once per process and builds a client in it. A
// client runs its queries on one thread of its own and completes each lookup
// on the caller's executor. Fails as make_doh_client does, or with
// "cannot load the DNS-over-HTTPS module: …".
result<std::shared_ptr<DohClient>> module_doh_client(boost::asio::any_io_executor ex,
                                                    const std::filesystem::path& module, const DohOptions& options);

// Where a program ships the module: beside its own executable.
std::filesystem::path doh_module_beside_executable();

// The product's client from the module beside the executable.
result<std::shared_ptr<DohClient>> module_doh_resolver(boost::asio::any_io_executor ex);

}  // namespace halvane::dns
