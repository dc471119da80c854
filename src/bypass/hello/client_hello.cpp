#include "bypass/hello/client_hello.hpp"

#include <openssl/rand.h>

#include <array>

namespace halvane::hello {
namespace {

using Bytes = std::vector<std::uint8_t>;

void u8(Bytes& b, unsigned v) { b.push_back(static_cast<std::uint8_t>(v)); }
void u16(Bytes& b, unsigned v) {
  u8(b, v >> 8);
  u8(b, v & 0xff);
}
void random(Bytes& b, std::size_t n) {
  const auto at = b.size();
  b.resize(at + n);
  // Fails only without a seeded source; the bytes then stay zero, still a valid hello.
  (void)RAND_bytes(b.data() + at, static_cast<int>(n));
}
void extension(Bytes& b, unsigned type, const Bytes& body) {
  u16(b, type);
  u16(b, static_cast<unsigned>(body.size()));
  b.insert(b.end(), body.begin(), body.end());
}

}  // namespace

std::vector<std::uint8_t> make_client_hello(std::string_view server_name) {
  Bytes ext;
  {  // server_name: one host_name
    Bytes body;
    u16(body, static_cast<unsigned>(server_name.size() + 3));
    u8(body, 0);
    u16(body, static_cast<unsigned>(server_name.size()));
    body.insert(body.end(), server_name.begin(), server_name.end());
    extension(ext, 0, body);
  }
  extension(ext, 10, {0, 4, 0, 0x1d, 0, 0x17});                           // groups: x25519, secp256r1
  extension(ext, 11, {1, 0});                                             // point formats: uncompressed
  extension(ext, 13, {0, 6, 0x04, 0x03, 0x08, 0x04, 0x04, 0x01});         // signature algorithms
  extension(ext, 16, {0, 9, 8, 'h', 't', 't', 'p', '/', '1', '.', '1'});  // ALPN
  extension(ext, 43, {4, 0x03, 0x04, 0x03, 0x03});                        // versions: 1.3, 1.2
  {                                                                       // key_share: one X25519 key
    Bytes body;
    u16(body, 36);
    u16(body, 0x1d);
    u16(body, 32);
    random(body, 32);
    extension(ext, 51, body);
  }

  Bytes hello;
  u16(hello, 0x0303);  // legacy version
  random(hello, 32);
  u8(hello, 32);  // a session id, as middlebox-compatible clients send
  random(hello, 32);
  constexpr std::array<unsigned, 5> suites{0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f};
  u16(hello, static_cast<unsigned>(suites.size() * 2));
  for (auto s : suites) u16(hello, s);
  u8(hello, 1);  // compression: null only
  u8(hello, 0);
  u16(hello, static_cast<unsigned>(ext.size()));
  hello.insert(hello.end(), ext.begin(), ext.end());

  Bytes record{0x16, 0x03, 0x01};
  u16(record, static_cast<unsigned>(hello.size() + 4));
  u8(record, 1);  // ClientHello
  u8(record, 0);
  u16(record, static_cast<unsigned>(hello.size()));
  record.insert(record.end(), hello.begin(), hello.end());
  return record;
}

}  // namespace halvane::hello
