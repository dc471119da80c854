/*
 * Decodes minisign keys and signatures and checks data against them with libsodium. The parse
 * functions turn base64 text into fixed-size PublicKey and Signature values, and the verify
 * functions take those. verify and verify_file differ only in where the bytes come from: both
 * reduce a prehashed message to its digest, then meet in check, which tests key id, signature and
 * trusted comment in that order. libsodium must be initialised before use, so the public functions
 * that call it go through sodium_ready first.
 */
#include "updater/minisign.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "base/unique_fd.hpp"

namespace halvane::updater {
namespace {

// The two tags differ only in the case of the second letter. Public keys carry the legacy tag
// whichever kind of signature they verify, so key_line accepts no other.
constexpr std::uint8_t alg_legacy[2] = {'E', 'd'};
constexpr std::uint8_t alg_prehashed[2] = {'E', 'D'};

const char* const bad_signature = "the update signature is not a minisign signature";
const char* const bad_key = "the update public key is not a minisign public key";

bool sodium_ready() {
  // A function-local static, so sodium_init runs once even with several threads. It returns 1 when
  // already initialised, hence the test for >= 0.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::optional<std::vector<std::uint8_t>> from_base64(std::string_view text) {
  // Room for the longest possible output, with slack for a partial last group: 56 characters give
  // 45 bytes, enough for a 42-byte key line.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  // The decoder can succeed after stopping at a foreign character, so `end` must also have reached
  // the end of the text. Whitespace between characters is skipped.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), " \t\r\n", &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

// The views point into `text`, so its buffer must outlive them. A final newline adds no empty last
// line, and a CR before the newline is dropped.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::optional<PublicKey> key_line(std::string_view line) {
  auto raw = from_base64(line);
  // 42 bytes: 2 of tag, 8 of key id, 32 of Ed25519 key.
  if (!raw || raw->size() != 42 || std::memcmp(raw->data(), alg_legacy, 2) != 0) return std::nullopt;
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

// The id is only a label, not proof. Comparing it first lets a signature made with another key be
// reported as such instead of as a damaged package.
result<void> check_key_id(const PublicKey& key, const Signature& sig) {
  if (sig.key_id != key.key_id) {
    return fail("the update was signed with key " + key_id_text(sig.key_id) + ", not with the trusted key " +
                key_id_text(key.key_id));
  }
  return success();
}

result<void> check_global(const PublicKey& key, const Signature& sig) {
  // The global signature covers the 64 signature bytes followed by the comment text, without its
  // "trusted comment: " prefix, which ties the comment to this one signature.
  std::vector<std::uint8_t> global(sig.signature.begin(), sig.signature.end());
  global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(), key.key.data()) != 0) {
    return fail("the update signature's trusted comment does not match its global signature");
  }
  return success();
}

// The digest (prehashed) or the message itself (legacy), then the checks common to both.
result<void> check(const PublicKey& key, const Signature& sig, std::span<const std::uint8_t> signed_bytes) {
  if (!sodium_ready()) return fail("cannot initialise libsodium");
  if (auto r = check_key_id(key, sig); !r) return r;
  if (crypto_sign_verify_detached(sig.signature.data(), signed_bytes.data(), signed_bytes.size(), key.key.data()) !=
      0) {
    return fail("the update package does not match its signature");
  }
  return check_global(key, sig);
}

// Reads errno, so call it straight after the failing system call.
std::string read_error(const std::filesystem::path& file) {
  return "cannot read the update package " + file.string() + ": " + std::strerror(errno);
}

}  // namespace

std::string key_id_text(const KeyId& id) {
  static const char hex[] = "0123456789ABCDEF";
  // minisign prints the key id as a little-endian number, without leading zeros.
  std::string s;
  // Bytes 01 02 followed by six zeros are walked backwards into 0000000000000201 and printed as
  // 201. An all-zero id prints as 0.
  for (auto it = id.rbegin(); it != id.rend(); ++it) {
    s += hex[*it >> 4];
    s += hex[*it & 15];
  }
  auto first = s.find_first_not_of('0');
  return first == std::string::npos ? "0" : s.substr(first);
}

result<PublicKey> parse_public_key(std::string_view text) {
  if (!sodium_ready()) return fail("cannot initialise libsodium");
  // A whole .pub file in base64 also decodes here, but not to 42 bytes, so it falls through to the
  // file form.
  if (auto bare = key_line(text)) return *bare;
  auto file = from_base64(text);
  if (!file) return fail(bad_key);
  auto ls = lines(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
  if (ls.size() < 2 || !ls[0].starts_with("untrusted comment:")) return fail(bad_key);
  auto key = key_line(ls[1]);
  if (!key) return fail(bad_key);
  return *key;
}

result<Signature> parse_signature(std::string_view text) {
  if (!sodium_ready()) return fail("cannot initialise libsodium");
  auto file = from_base64(text);
  if (!file) return fail(bad_signature);
  auto ls = lines(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
  constexpr std::string_view trusted = "trusted comment: ";
  if (ls.size() < 4 || !ls[0].starts_with("untrusted comment:") || !ls[2].starts_with(trusted)) {
    return fail(bad_signature);
  }
  auto sig = from_base64(ls[1]);
  auto global = from_base64(ls[3]);
  // The signature line is 2 bytes of tag, 8 of key id and 64 of signature; the global signature is
  // 64 bytes with no tag.
  if (!sig || sig->size() != 74 || !global || global->size() != 64) return fail(bad_signature);

  Signature out;
  // The tag decides whether verify hashes the message first, so an unknown one is refused rather
  // than guessed.
  if (std::memcmp(sig->data(), alg_prehashed, 2) == 0) {
    out.prehashed = true;
  } else if (std::memcmp(sig->data(), alg_legacy, 2) == 0) {
    out.prehashed = false;
  } else {
    return fail(bad_signature);
  }
  std::memcpy(out.key_id.data(), sig->data() + 2, 8);
  std::memcpy(out.signature.data(), sig->data() + 10, 64);
  out.trusted_comment = std::string(ls[2].substr(trusted.size()));
  std::memcpy(out.global_signature.data(), global->data(), 64);
  return out;
}

result<void> verify_trusted_comment(const PublicKey& key, const Signature& sig) {
  if (!sodium_ready()) return fail("cannot initialise libsodium");
  if (auto r = check_key_id(key, sig); !r) return r;
  return check_global(key, sig);
}

result<void> verify(const PublicKey& key, const Signature& sig, std::span<const std::uint8_t> message) {
  if (!sig.prehashed) return check(key, sig, message);
  if (!sodium_ready()) return fail("cannot initialise libsodium");
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
  // An unkeyed 64-byte BLAKE2b hash. verify_file must use the same length and no key, or the two
  // would disagree on the same bytes.
  crypto_generichash(digest.data(), digest.size(), message.data(), message.size(), nullptr, 0);
  return check(key, sig, digest);
}

result<void> verify_file(const PublicKey& key, const Signature& sig, const std::filesystem::path& file) {
  if (!sodium_ready()) return fail("cannot initialise libsodium");
  UniqueFd in(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return fail(read_error(file));

  if (sig.prehashed) {
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    std::vector<std::uint8_t> buf(1 << 16);
    for (;;) {
      ssize_t n = ::read(in.get(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(read_error(file));
      if (n == 0) break;
      crypto_generichash_update(&state, buf.data(), static_cast<std::size_t>(n));
    }
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash_final(&state, digest.data(), digest.size());
    return check(key, sig, digest);
  }

  // The legacy form signs the whole message: map it rather than copy it.
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return fail(read_error(file));
  auto size = static_cast<std::size_t>(st.st_size);
  // mmap refuses a length of zero, so an empty file is checked as an empty message.
  if (size == 0) return check(key, sig, {});
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, in.get(), 0);
  if (map == MAP_FAILED) return fail(read_error(file));
  // The mapping must last until check returns, so the verdict is stored before unmapping.
  auto verdict = check(key, sig, {static_cast<const std::uint8_t*>(map), size});
  ::munmap(map, size);
  return verdict;
}

}  // namespace halvane::updater
