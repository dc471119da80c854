/*
 * Checks minisign public keys and signatures against keys generated by the test support code.
 * Signatures pass through parse_signature, which judges their form, and then verify or
 * verify_file, which judge them against a key and the data. Broken signatures are made by decoding
 * a good one, changing a single line and encoding it again, so that each reaches exactly the check
 * under test. Results are compared by their full error text, which shows which check refused.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "support/test_signer.hpp"
#include "updater/minisign.hpp"

namespace halvane::updater {
namespace {

using test::base64;
using test::TestKey;

// Only a view of the text's bytes: the string behind it must outlive the call that uses the span.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Decodes a base64 .minisig, lets `edit` change its lines, encodes it again.
std::string edit_minisig(const std::string& sig_b64, const std::function<void(std::vector<std::string>&)>& edit) {
  // Base64 turns four characters into at most three bytes, so the encoded length is always room
  // enough. The real length comes back in len and trims the buffer afterwards.
  std::string raw(sig_b64.size(), '\0');
  std::size_t len = 0;
  sodium_base642bin(reinterpret_cast<unsigned char*>(raw.data()), raw.size(), sig_b64.data(), sig_b64.size(), nullptr,
                    &len, nullptr, sodium_base64_VARIANT_ORIGINAL);
  raw.resize(len);
  std::vector<std::string> lines;
  // A final newline ends the last line without adding an empty one. If the last line has no
  // newline, nl - at is still a huge count, which substr cuts to what is left.
  for (std::size_t at = 0; at < raw.size();) {
    auto nl = raw.find('\n', at);
    lines.push_back(raw.substr(at, nl - at));
    at = nl == std::string::npos ? raw.size() : nl + 1;
  }
  edit(lines);
  std::string out;
  for (auto& l : lines) out += l + "\n";
  return base64(out);
}

// verify() over `message` with key `key`, as a describing text.
std::string verdict(const TestKey& key, const std::string& sig_b64, std::string_view message) {
  // Errors from parsing and from verifying share one prefix, so the table can expect either
  // without knowing which step refused.
  auto pk = parse_public_key(key.pub_base64());
  if (!pk) return "error: " + pk.error_text();
  auto sig = parse_signature(sig_b64);
  if (!sig) return "error: " + sig.error_text();
  auto r = verify(*pk, *sig, bytes(message));
  return r ? "ok" : "error: " + r.error_text();
}

TEST(minisign, public_key_forms) {
  TestKey key;
  auto full = parse_public_key(key.pub_base64());
  ASSERT_TRUE(full.ok()) << full.error_text();
  EXPECT_EQ(0, std::memcmp(full->key.data(), key.pk, 32));
  EXPECT_EQ(0, std::memcmp(full->key_id.data(), key.id, 8));

  // The bare form is the key line alone: two algorithm letters, 8 bytes of key id and 32 bytes of
  // key, 42 bytes in all. It must give the same key as the full form with its comment line.
  std::string line = base64("Ed" + key.bytes(key.id, 8) + key.bytes(key.pk, 32));
  auto bare = parse_public_key(line);
  ASSERT_TRUE(bare.ok()) << bare.error_text();
  EXPECT_EQ(bare->key, full->key);

  // The last two are well-formed on the outside, with a comment line and valid inner base64. One
  // fails on the letters "Ex", the other on length, since without the id only 34 bytes remain.
  for (std::string bad :
       {std::string(), std::string("not base64!"), base64("hello"),
        base64("untrusted comment: x\n" + base64("Ex" + key.bytes(key.id, 8) + key.bytes(key.pk, 32))),
        base64("untrusted comment: x\n" + base64("Ed" + key.bytes(key.pk, 32)))}) {
    auto r = parse_public_key(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error_text(), "the update public key is not a minisign public key");
  }
}

TEST(minisign, key_id_text_is_minisigns_little_endian_number) {
  // The last byte is the most significant, so the text begins with D0 and ends with E0.
  KeyId id{0xe0, 0xcd, 0x9a, 0xc2, 0xf4, 0x1d, 0xdb, 0xd0};
  EXPECT_EQ(key_id_text(id), "D0DB1DF4C29ACDE0");
  // The top byte 0x09 prints as a single 9: leading zeros are dropped, giving 15 digits, and an
  // all-zero id still prints one 0.
  EXPECT_EQ(key_id_text(KeyId{0xf0, 0x24, 0x1a, 0x50, 0x79, 0xf7, 0xf8, 0x09}), "9F8F779501A24F0");
  EXPECT_EQ(key_id_text(KeyId{}), "0");
}

TEST(minisign, verification_table) {
  TestKey key, other;
  const std::string msg = "the package bytes";
  const std::string trusted = "timestamp:1767225600\tfile:halvane.tar";
  // Changes only the comment and leaves the message signature valid, so the refusal has to come
  // from the global signature, which covers the comment.
  auto tampered_comment = [&](bool prehashed) {
    return edit_minisig(key.signature(msg, prehashed, trusted),
                        [](auto& l) { l[2] = "trusted comment: timestamp:1767225600\tfile:evil.tar"; });
  };
  // Sixty-four bytes is the right length for a signature, so this one parses and fails only when
  // it is verified.
  auto flipped_global = edit_minisig(key.signature(msg), [&](auto& l) { l[3] = base64(std::string(64, 'x')); });
  // The prehashed form signs the BLAKE2b digest; claiming "Ed" for it must fail.
  auto wrong_alg = edit_minisig(key.signature(msg, true), [&](auto& l) {
    // The signature line decodes to 74 bytes: 2 for the algorithm, 8 for the key id and 64 for the
    // signature. Changing the second letter turns "ED" into "Ed" and leaves the rest alone.
    std::string raw(74, '\0');
    std::size_t len = 0;
    sodium_base642bin(reinterpret_cast<unsigned char*>(raw.data()), raw.size(), l[1].data(), l[1].size(), nullptr, &len,
                      nullptr, sodium_base64_VARIANT_ORIGINAL);
    raw[1] = 'd';
    l[1] = base64(raw);
  });
  const std::string other_id = key_id_text(*reinterpret_cast<const KeyId*>(other.id));
  const std::string our_id = key_id_text(*reinterpret_cast<const KeyId*>(key.id));

  // A foreign key is reported by its id and not as a damaged package. The "XY" row pads to the
  // full 74 bytes, so that only the algorithm letters can be at fault, whereas "EDshort" has valid
  // letters and fails on length.
  struct Case {
    const char* name;
    std::string sig;
    std::string message;
    std::string want;
  } cases[] = {
      {"prehashed", key.signature(msg, true, trusted), msg, "ok"},
      {"legacy", key.signature(msg, false, trusted), msg, "ok"},
      {"empty message", key.signature("", true), "", "ok"},
      {"other message", key.signature(msg), msg + ".", "error: the update package does not match its signature"},
      {"legacy, other message", key.signature(msg, false), "x" + msg,
       "error: the update package does not match its signature"},
      {"truncated message", key.signature(msg), msg.substr(0, 5),
       "error: the update package does not match its signature"},
      {"other key", other.signature(msg), msg,
       "error: the update was signed with key " + other_id + ", not with the trusted key " + our_id},
      {"tampered trusted comment", tampered_comment(true), msg,
       "error: the update signature's trusted comment does not match its global signature"},
      {"legacy, tampered trusted comment", tampered_comment(false), msg,
       "error: the update signature's trusted comment does not match its global signature"},
      {"bad global signature", flipped_global, msg,
       "error: the update signature's trusted comment does not match its global signature"},
      {"algorithm swapped", wrong_alg, msg, "error: the update package does not match its signature"},
      {"empty", "", msg, "error: the update signature is not a minisign signature"},
      {"not base64", "%%%", msg, "error: the update signature is not a minisign signature"},
      {"three lines", edit_minisig(key.signature(msg), [](auto& l) { l.pop_back(); }), msg,
       "error: the update signature is not a minisign signature"},
      {"short signature line", edit_minisig(key.signature(msg), [](auto& l) { l[1] = base64("EDshort"); }), msg,
       "error: the update signature is not a minisign signature"},
      {"unknown algorithm",
       edit_minisig(key.signature(msg), [](auto& l) { l[1] = base64("XY" + std::string(72, 'a')); }), msg,
       "error: the update signature is not a minisign signature"},
      {"no trusted comment line", edit_minisig(key.signature(msg), [](auto& l) { l[2] = "comment: x"; }), msg,
       "error: the update signature is not a minisign signature"},
  };
  for (const auto& c : cases) EXPECT_EQ(verdict(key, c.sig, c.message), c.want) << c.name;
}

TEST(minisign, file_matches_message) {
  TestKey key;
  std::string content(300000, '\0');
  // i * 7 alone would repeat every 256 bytes. Adding i / 251 shifts the pattern along the file, so
  // blocks read twice, skipped or swapped would change the content.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 251);
  char dir[] = "/tmp/halvane-minisign-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::filesystem::path file = std::filesystem::path(dir) / "package.tar";
  std::ofstream(file, std::ios::binary) << content;

  auto pk = parse_public_key(key.pub_base64());
  ASSERT_TRUE(pk.ok());
  for (bool prehashed : {true, false}) {
    auto sig = parse_signature(key.signature(content, prehashed));
    ASSERT_TRUE(sig.ok());
    EXPECT_TRUE(verify_file(*pk, *sig, file).ok()) << prehashed;
    // A well-formed signature by the same key over the content without its first byte: it parses,
    // and only the comparison with the file can refuse it.
    auto wrong = parse_signature(key.signature(content.substr(1), prehashed));
    ASSERT_TRUE(wrong.ok());
    EXPECT_EQ(verify_file(*pk, *wrong, file).error_text(), "the update package does not match its signature");
  }
  auto sig = parse_signature(key.signature(content));
  // An unreadable file gets its own message with the path and the system's reason, so it is not
  // mistaken for a bad signature.
  auto missing = verify_file(*pk, *sig, file.string() + ".gone");
  EXPECT_EQ(missing.error_text(),
            "cannot read the update package " + file.string() + ".gone: No such file or directory");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace halvane::updater
