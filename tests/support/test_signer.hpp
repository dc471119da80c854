/*
 * Generates an Ed25519 key pair and produces the matching minisign public key and signature texts
 * as strings. pub_file and minisig_file lay out the lines, while pub_base64 and signature encode
 * that whole text once more. The key and its id are fixed at construction and only read
 * afterwards, so one TestKey can sign many messages, and its signatures match only its own public
 * key.
 */
#pragma once
// A minisign key pair made with libsodium at test time, writing .pub and
// .minisig files the way the minisign tool does (as base64 of the whole file).
#include <sodium.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace halvane::test {

inline std::string base64(std::string_view bytes) {
  // The length counts a terminating NUL: 3 input bytes need 5, of which 4 are kept.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

struct TestKey {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  unsigned char id[8];

  TestKey() {
    // Must precede the key and random calls. A repeated sodium_init returns 1, which is fine for a
    // second TestKey.
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(pk, sk);
    randombytes_buf(id, sizeof id);
  }

  std::string bytes(const unsigned char* p, std::size_t n) const {
    return std::string(reinterpret_cast<const char*>(p), n);
  }

  std::string pub_file() const {
    // The encoded part is 2 + 8 + 32 = 42 bytes, giving 56 characters without padding.
    return "untrusted comment: minisign public key\n" + base64("Ed" + bytes(id, 8) + bytes(pk, 32)) + "\n";
  }
  std::string pub_base64() const { return base64(pub_file()); }

  std::string minisig_file(std::string_view message, bool prehashed,
                           const std::string& trusted_comment = "timestamp:1767225600") const {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    const unsigned char* signed_bytes = reinterpret_cast<const unsigned char*>(message.data());
    std::size_t signed_len = message.size();
    // Signs a 64-byte BLAKE2b digest in place of the message; the "ED" tag below, instead of "Ed",
    // tells the verifier so.
    if (prehashed) {
      crypto_generichash(digest, sizeof digest, signed_bytes, signed_len, nullptr, 0);
      signed_bytes = digest;
      signed_len = sizeof digest;
    }
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, signed_bytes, signed_len, sk);
    // The second signature covers the first one plus the trusted comment, so altering that comment
    // breaks verification. The untrusted comment line is covered by neither.
    std::string global_msg = bytes(sig, sizeof sig) + trusted_comment;
    unsigned char global[crypto_sign_BYTES];
    crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_msg.data()), global_msg.size(),
                         sk);
    return "untrusted comment: signature from minisign secret key\n" +
           base64(std::string(prehashed ? "ED" : "Ed") + bytes(id, 8) + bytes(sig, sizeof sig)) +
           "\ntrusted comment: " + trusted_comment + "\n" + base64(bytes(global, sizeof global)) + "\n";
  }
  std::string signature(std::string_view message, bool prehashed = true,
                        const std::string& trusted_comment = "timestamp:1767225600") const {
    return base64(minisig_file(message, prehashed, trusted_comment));
  }
};

}  // namespace halvane::test
