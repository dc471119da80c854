#pragma once
// The one TLS client set-up, for the DNS-over-HTTPS client and the updater:
// TLS 1.2 or later, the server's chain and name verified. Trust comes from the
// system's root store at OpenSSL's compiled-in location; SSL_CERT_FILE and
// SSL_CERT_DIR are ignored, so the environment cannot choose whom the program
// trusts. Only tests name a CA of their own, explicitly.
#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace halvane {

struct TlsTrust {
  // Both empty: the system's roots. Otherwise these CAs alone (tests only).
  std::string ca_pem{};
  std::filesystem::path ca_file{};
};

// alpn: one protocol name to offer ("http/1.1"), or none.
result<boost::asio::ssl::context> tls_client_context(const TlsTrust& trust, std::string_view alpn = {});

// Whether the system's root store exists, checked without loading it, so a
// caller can refuse to start without trust long before it needs a context.
result<void> system_roots_present();

bool is_ip_literal(const std::string& host);

// Before the handshake: the server name to send (host names only, never
// address literals) and the name the certificate must carry.
template <class Stream>
result<void> expect_tls_server(Stream& stream, const std::string& host) {
  if (!is_ip_literal(host) && !SSL_set_tlsext_host_name(stream.native_handle(), host.c_str())) {
    return fail("cannot set the TLS server name " + host);
  }
  stream.set_verify_callback(boost::asio::ssl::host_name_verification(host));
  return success();
}

}  // namespace halvane
