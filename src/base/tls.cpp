/*
 * Builds client TLS contexts that verify the server against one source of trust, chosen in order:
 * PEM text, a CA file, then the system's roots. A separate probe looks for those roots in the same
 * two places, bundle file first and certificate directory second, without parsing them. The
 * address test lets the handshake set-up skip the server name for literals.
 */
#include "base/tls.hpp"

#include <openssl/x509.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace halvane {
namespace {

namespace ssl = boost::asio::ssl;
using boost::system::error_code;

const char* const no_roots = "cannot load the system's trusted root certificates: ";

result<void> trust_system_roots(ssl::context& ctx) {
  // X509_get_default_cert_file(), not set_default_verify_paths(): the latter
  // reads SSL_CERT_FILE and SSL_CERT_DIR first.
  error_code ec;
  ctx.load_verify_file(X509_get_default_cert_file(), ec);
  if (!ec) return success();
  const std::string dir = X509_get_default_cert_dir();
  std::error_code fec;
  // Adding a lookup path succeeds even for a missing directory, so its existence is tested first;
  // the error reported is then the bundle file's.
  if (!std::filesystem::is_directory(dir, fec)) {
    return fail(no_roots + ec.message());
  }
  ctx.add_verify_path(dir, ec);
  if (ec) return fail(no_roots + ec.message());
  return success();
}

}  // namespace

result<void> system_roots_present() {
  if (std::FILE* f = std::fopen(X509_get_default_cert_file(), "r")) {
    std::fclose(f);
    return success();
  }
  // Saved now, since the directory check below may overwrite errno.
  const int file_error = errno;
  std::error_code ec;
  if (std::filesystem::is_directory(X509_get_default_cert_dir(), ec)) return success();
  return fail(no_roots + std::string(std::strerror(file_error)));
}

result<ssl::context> tls_client_context(const TlsTrust& trust, std::string_view alpn) {
  ssl::context ctx(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
  if (!alpn.empty()) {
    // ALPN wants a name prefixed by its length in one byte: "http/1.1" becomes 8 and then its 8
    // characters, 9 bytes in all.
    std::string wire(1, static_cast<char>(alpn.size()));
    wire += alpn;
    // Unlike most OpenSSL calls, this one returns 0 on success.
    if (SSL_CTX_set_alpn_protos(ctx.native_handle(), reinterpret_cast<const unsigned char*>(wire.data()),
                                static_cast<unsigned>(wire.size())) != 0) {
      return fail("cannot set up TLS: ALPN");
    }
  }
  ctx.set_verify_mode(ssl::verify_peer);
  error_code ec;
  if (!trust.ca_pem.empty()) {
    ctx.add_certificate_authority(boost::asio::buffer(trust.ca_pem), ec);
    if (ec) return fail("cannot load the trusted certificate: " + ec.message());
  } else if (!trust.ca_file.empty()) {
    ctx.load_verify_file(trust.ca_file.string(), ec);
    if (ec) return fail("cannot load the CA file " + trust.ca_file.string() + ": " + ec.message());
  } else if (auto r = trust_system_roots(ctx); !r) {
    return std::move(r).take_error();
  }
  return ctx;
}

bool is_ip_literal(const std::string& host) {
  error_code ec;
  boost::asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace halvane
