#pragma once
// minisign signatures (Ed25519; "ED" prehashed with BLAKE2b-512, "Ed" legacy).
#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace halvane::updater {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = true;  // "ED"; false: legacy "Ed"
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};  // over signature ‖ trusted_comment
};

// `text`: the base64 of a whole minisign .pub file (152 characters), or the
// bare key line from one.
result<PublicKey> parse_public_key(std::string_view text);
// `text`: the base64 of a whole .minisig file.
result<Signature> parse_signature(std::string_view text);

// The key id as minisign prints it (hex, as in a .pub file's comment).
std::string key_id_text(const KeyId& id);

// Key id and the trusted comment's global signature: the comment can be
// trusted before the package is downloaded.
result<void> verify_trusted_comment(const PublicKey& key, const Signature& sig);
// Key id, the message's signature and the trusted comment's global signature.
result<void> verify(const PublicKey& key, const Signature& sig, std::span<const std::uint8_t> message);
// The same for a file; a prehashed signature is checked without reading the file into memory.
result<void> verify_file(const PublicKey& key, const Signature& sig, const std::filesystem::path& file);

}  // namespace halvane::updater
