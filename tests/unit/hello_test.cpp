// The ClientHello locator and the split strategies, over hellos built byte by
// byte here and hellos captured from real clients (openssl, curl, chromium).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bypass/hello/hello.hpp"

namespace {

using halvane::hello::find_sni;
using halvane::hello::RecordSplit;
using halvane::hello::SniSpan;
using halvane::hello::split_offset;
using halvane::hello::split_record;
using halvane::hello::SplitStrategy;
using Bytes = std::vector<std::uint8_t>;

void put16(Bytes& b, std::size_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

struct Extension {
  std::uint16_t type;
  Bytes body;
};

// server_name body: list length, then (type, length, name) entries.
Extension server_name(std::vector<std::pair<std::uint8_t, Bytes>> entries, std::optional<std::size_t> list_len = {}) {
  Bytes list;
  for (auto& [type, name] : entries) {
    list.push_back(type);
    put16(list, name.size());
    list.insert(list.end(), name.begin(), name.end());
  }
  Bytes body;
  put16(body, list_len.value_or(list.size()));
  body.insert(body.end(), list.begin(), list.end());
  return {0x0000, body};
}
Extension filler(std::uint16_t type, std::size_t len) { return {type, Bytes(len, 0x42)}; }

// A TLS record holding one handshake message. Lengths are the true ones unless
// overridden; `name_at` learns where the first server_name entry was placed.
struct Hello {
  std::uint8_t content_type = 0x16;
  std::uint8_t handshake_type = 0x01;
  std::size_t session_id = 32;
  std::size_t ciphers = 2;
  std::size_t compression = 1;
  std::vector<Extension> extensions{};
  std::optional<std::size_t> record_len{};

  Bytes build(std::size_t* name_at = nullptr) const {
    Bytes body;  // from the client version on
    body.insert(body.end(), {0x03, 0x03});
    body.insert(body.end(), 32, 0x11);
    body.push_back(static_cast<std::uint8_t>(session_id));
    body.insert(body.end(), session_id, 0x22);
    put16(body, ciphers);
    body.insert(body.end(), ciphers, 0x13);
    body.push_back(static_cast<std::uint8_t>(compression));
    body.insert(body.end(), compression, 0x00);
    Bytes exts;
    for (const auto& e : extensions) {
      put16(exts, e.type);
      put16(exts, e.body.size());
      if (e.type == 0 && name_at && *name_at == 0) *name_at = 9 + body.size() + 2 + exts.size() + 2;
      exts.insert(exts.end(), e.body.begin(), e.body.end());
    }
    put16(body, exts.size());
    body.insert(body.end(), exts.begin(), exts.end());

    Bytes out{content_type, 0x03, 0x01};
    put16(out, record_len.value_or(body.size() + 4));
    out.push_back(handshake_type);
    out.push_back(0);
    put16(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
    return out;
  }
};

std::string describe(std::optional<SniSpan> s) {
  if (!s) return "none";
  std::ostringstream os;
  os << *s;
  return os.str();
}
std::string describe(std::optional<std::size_t> k) { return k ? std::to_string(*k) : "none"; }
std::string describe(std::optional<RecordSplit> r) {
  if (!r) return "none";
  std::ostringstream os;
  os << *r;
  return os.str();
}

Bytes load(const std::string& name) {
  std::ifstream in(std::string(HALVANE_SOURCE_DIR) + "/tests/unit/data/clienthello/" + name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

TEST(find_sni, built_hellos) {
  struct Case {
    std::string_view name;
    Hello hello;
    std::optional<std::string> host;  // none: not found
  };
  const auto plain = server_name({{0, text("example.com")}});
  const Case cases[] = {
      {"first extension", {.extensions = {plain}}, "example.com"},
      {"after supported_groups and key_share",
       {.extensions = {filler(0x000a, 8), filler(0x0033, 38), plain}},
       "example.com"},
      {"after GREASE extensions", {.extensions = {filler(0x0a0a, 0), filler(0xfafa, 1), plain}}, "example.com"},
      {"no session id, many ciphers",
       {.session_id = 0, .ciphers = 300, .compression = 3, .extensions = {plain, filler(0x1a1a, 1)}},
       "example.com"},
      {"empty host name", {.extensions = {server_name({{0, {}}}), filler(0x0017, 0)}}, ""},
      {"no server_name", {.extensions = {filler(0x000a, 8), filler(0x0033, 38)}}, std::nullopt},
      {"no extensions", {.extensions = {}}, std::nullopt},
      {"ServerHello", {.handshake_type = 0x02, .extensions = {plain}}, std::nullopt},
      {"not a handshake record", {.content_type = 0x17, .extensions = {plain}}, std::nullopt},
      {"only the first server_name is searched",
       {.extensions = {server_name({{1, text("x")}}), server_name({{0, text("late.example")}})}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    std::size_t at = 0;
    const Bytes data = c.hello.build(&at);
    const auto got = find_sni(data);
    if (!c.host) {
      EXPECT_EQ(describe(got), "none") << c.name;
      continue;
    }
    EXPECT_EQ(describe(got), describe(SniSpan{at + 3, c.host->size()})) << c.name;
  }
}

TEST(find_sni, entry_types_and_list_bounds) {
  // A type-1 entry first: the host_name entry behind it is the result.
  std::size_t at = 0;
  Bytes data = Hello{.extensions = {server_name({{1, text("other")}, {0, text("real.example")}})}}.build(&at);
  EXPECT_EQ(describe(find_sni(data)), describe(SniSpan{at + 3 + 5 + 3, 12}));

  // A list length that runs past the extension's end is cut there: the entry
  // inside the extension is still found.
  data = Hello{.extensions = {server_name({{0, text("cut.example")}}, 500), filler(0x000a, 40)}}.build(&at);
  EXPECT_EQ(describe(find_sni(data)), describe(SniSpan{at + 3, 11}));

  // Same list length, but the host_name entry would only lie beyond the
  // extension: the bytes of the next extension are not read as entries.
  data = Hello{.extensions = {server_name({{1, text("x")}}, 500), {0x000a, Bytes{0, 0, 4, 'n', 'e', 'x', 't'}}}}.build(
      &at);
  EXPECT_EQ(describe(find_sni(data)), "none");
}

TEST(find_sni, record_bounds) {
  std::size_t at = 0;
  const Bytes full = Hello{.extensions = {filler(0x000a, 8), server_name({{0, text("example.com")}})}}.build(&at);

  // Bytes read stop inside the name: none, whatever the record length says.
  const Bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(at + 3 + 5));
  EXPECT_EQ(describe(find_sni(cut)), "none");

  // A record length that ends before the name bounds the walk, although the
  // bytes are all there (the rest would be a second record).
  Hello shortrec{.extensions = {filler(0x000a, 8), server_name({{0, text("example.com")}})}};
  shortrec.record_len = at + 3 + 5 - 5;
  EXPECT_EQ(describe(find_sni(shortrec.build())), "none");

  // A record length exactly up to the name's end is enough.
  shortrec.record_len = at + 3 + 11 - 5;
  EXPECT_EQ(describe(find_sni(shortrec.build())), describe(SniSpan{at + 3, 11}));

  // Header-sized and degenerate inputs.
  for (const Bytes& b : {Bytes{}, Bytes{0x16}, Bytes{0x16, 3, 1, 0}, Bytes{0x16, 3, 1, 0, 0},
                         Bytes{0x16, 3, 1, 0xff, 0xff, 1}, Bytes(43, 0x16), Bytes(300, 0xff)}) {
    EXPECT_EQ(describe(find_sni(b)), "none") << b.size();
  }
}

TEST(split_offset, strategies) {
  // Session id 32 and 36 cipher-suite bytes put an 11-byte name at offset 127.
  std::size_t at = 0;
  const Bytes hello127 = Hello{.ciphers = 36, .extensions = {server_name({{0, text("example.com")}})}}.build(&at);
  ASSERT_EQ(at + 3, 127u);
  at = 0;
  const Bytes one_byte = Hello{.extensions = {server_name({{0, text("x")}}), filler(0x17, 0)}}.build(&at);
  const std::size_t one_at = at + 3;
  // An empty host name at the very end of the bytes read: the cut would be n.
  const Bytes empty_last = Hello{.extensions = {server_name({{0, {}}})}}.build();
  const Bytes not_utf8 =
      Hello{.ciphers = 36, .extensions = {server_name({{0, Bytes{0xff, 0xc0, 0x00, 0x80}}})}}.build();
  const Bytes server_hello = Hello{.handshake_type = 2, .extensions = {server_name({{0, text("a.b")}})}}.build();

  struct Case {
    std::string_view name;
    const Bytes& data;
    SplitStrategy strategy;
    std::string want;
  };
  const Bytes three{0x16, 0x03, 0x01}, two{0x16, 0x03}, one{0x16}, plain = text("GET / HTTP/1.1\r\n\r\n");
  const Case cases[] = {
      {"sni-start", hello127, SplitStrategy::sni_start, "127"},
      {"sni-middle", hello127, SplitStrategy::sni_middle, "132"},
      {"fixed", hello127, SplitStrategy::fixed, "2"},
      {"one-byte name, middle", one_byte, SplitStrategy::sni_middle, std::to_string(one_at)},
      {"empty name at the end, start", empty_last, SplitStrategy::sni_start, "none"},
      {"empty name at the end, middle", empty_last, SplitStrategy::sni_middle, "none"},
      {"name that is not text", not_utf8, SplitStrategy::sni_middle, "129"},
      {"ServerHello falls back", server_hello, SplitStrategy::sni_middle, "2"},
      {"plain data falls back", plain, SplitStrategy::sni_start, "2"},
      {"three bytes", three, SplitStrategy::sni_middle, "2"},
      {"three bytes fixed", three, SplitStrategy::fixed, "2"},
      {"two bytes", two, SplitStrategy::fixed, "none"},
      {"two bytes sni", two, SplitStrategy::sni_middle, "none"},
      {"one byte", one, SplitStrategy::fixed, "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(split_offset(c.data, c.strategy)), c.want) << c.name;
}

TEST(find_sni, captured_client_hellos) {
  const std::string name = "capture.halvane.test";
  for (const char* file : {"openssl-tls13.bin", "openssl-tls12.bin", "curl.bin", "chromium.bin"}) {
    const Bytes hello = load(file);
    ASSERT_GT(hello.size(), 200u) << file;
    const auto pos = std::search(hello.begin(), hello.end(), name.begin(), name.end()) - hello.begin();
    const SniSpan want{static_cast<std::size_t>(pos), name.size()};
    EXPECT_EQ(describe(find_sni(hello)), describe(want)) << file;
    EXPECT_EQ(describe(split_offset(hello, SplitStrategy::sni_middle)), std::to_string(pos + 10)) << file;

    // Every prefix: the name is found exactly once all of its bytes are there,
    // and never at a wrong place.
    for (std::size_t n = 0; n <= hello.size(); ++n) {
      const std::span<const std::uint8_t> prefix(hello.data(), n);
      const auto got = find_sni(prefix);
      if (n >= want.offset + want.length) {
        EXPECT_EQ(describe(got), describe(want)) << file << " prefix " << n;
      } else {
        EXPECT_EQ(describe(got), "none") << file << " prefix " << n;
      }
    }
  }
}

TEST(find_sni, chromium_hello_cut_at_one_segment) {
  // Chromium's hello is larger than one segment and puts the name late; a first
  // read of one segment's worth therefore misses it and falls back to 2.
  const Bytes hello = load("chromium.bin");
  const std::span<const std::uint8_t> segment(hello.data(), 1448);
  EXPECT_EQ(describe(find_sni(segment)), "none");
  EXPECT_EQ(describe(split_offset(segment, SplitStrategy::sni_middle)), "2");
}

// The two writes "tls-record" makes of `data`, as the target receives them.
struct Wire {
  Bytes head, tail;
};
Wire wire(const Bytes& data, const RecordSplit& r) {
  const auto h = static_cast<std::ptrdiff_t>(RecordSplit::header_size);
  const auto cut = static_cast<std::ptrdiff_t>(r.cut);
  Wire w{Bytes(r.head_header.begin(), r.head_header.end()), Bytes(r.tail_header.begin(), r.tail_header.end())};
  w.head.insert(w.head.end(), data.begin() + h, data.begin() + cut);
  w.tail.insert(w.tail.end(), data.begin() + cut, data.end());
  return w;
}
std::size_t record_length(const Bytes& b, std::size_t at = 0) { return (std::size_t{b[at + 3]} << 8) | b[at + 4]; }

// What a receiver that parses records makes of the two writes: two whole
// records whose bodies join to the original record's body, then the bytes that
// followed the original record, unchanged.
void expect_same_stream(const Bytes& data, const RecordSplit& r, std::string_view name) {
  const Wire w = wire(data, r);
  ASSERT_EQ(record_length(w.head), w.head.size() - 5) << name << ": the first write is one whole record";
  const std::size_t second = record_length(w.tail);
  ASSERT_LE(5 + second, w.tail.size()) << name;
  Bytes body(w.head.begin() + 5, w.head.end());
  body.insert(body.end(), w.tail.begin() + 5, w.tail.begin() + 5 + static_cast<std::ptrdiff_t>(second));
  const std::size_t original = record_length(data);
  EXPECT_EQ(body, Bytes(data.begin() + 5, data.begin() + 5 + static_cast<std::ptrdiff_t>(original))) << name;
  EXPECT_EQ(Bytes(w.tail.begin() + 5 + static_cast<std::ptrdiff_t>(second), w.tail.end()),
            Bytes(data.begin() + 5 + static_cast<std::ptrdiff_t>(original), data.end()))
      << name << ": what followed the record";
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(w.head[i], data[i]) << name;
    EXPECT_EQ(w.tail[i], data[i]) << name;
  }
}

// The expected split of `data`: the first record cut at `cut`.
RecordSplit records_cut_at(const Bytes& data, std::size_t cut) {
  auto header = [&](std::size_t len) {
    return std::array<std::uint8_t, 5>{data[0], data[1], data[2], static_cast<std::uint8_t>(len >> 8),
                                       static_cast<std::uint8_t>(len)};
  };
  return {header(cut - 5), header(5 + record_length(data) - cut), cut};
}

TEST(split_record, table) {
  const auto name = server_name({{0, text("blocked.example")}});  // 15 bytes: the cut is 7 in
  std::size_t at = 0;
  const Bytes plain = Hello{.extensions = {name}}.build(&at);
  const std::size_t plain_name = at + 3;
  const std::size_t plain_cut = plain_name + 7;
  at = 0;
  const Bytes greased = Hello{.extensions = {filler(0x0a0a, 0), filler(0x000a, 8), filler(0x0033, 38),
                                             filler(0x002b, 3), name, filler(0xfafa, 1)}}
                            .build(&at);
  const std::size_t greased_cut = at + 3 + 7;

  auto with_version = [&](std::uint8_t major, std::uint8_t minor) {
    Bytes b = plain;
    b[1] = major;
    b[2] = minor;
    return b;
  };
  auto with_record_length = [&](const Bytes& base, std::size_t len) {
    Bytes b = base;
    b[3] = static_cast<std::uint8_t>(len >> 8);
    b[4] = static_cast<std::uint8_t>(len);
    return b;
  };
  auto followed_by = [&](Bytes b, std::initializer_list<std::uint8_t> more) {
    b.insert(b.end(), more);
    return b;
  };
  const std::size_t plain_len = record_length(plain);
  // The record ends right behind the name; the bytes after it stay unchanged.
  const Bytes ends_at_name = with_record_length(plain, plain_name + 15 - 5);
  at = 0;
  const Bytes one_byte = Hello{.extensions = {server_name({{0, text("x")}})}}.build(&at);
  const std::size_t one_byte_at = at + 3;

  struct Case {
    std::string_view name;
    Bytes data;
    std::optional<std::size_t> cut;  // none: no split
  };
  const Case cases[] = {
      {"one whole record", plain, plain_cut},
      {"GREASE, supported_groups, key_share, versions before the name", greased, greased_cut},
      {"version 3.4", with_version(3, 4), plain_cut},
      {"version 3.3", with_version(3, 3), plain_cut},
      {"version 3.0", with_version(3, 0), std::nullopt},
      {"version 3.5", with_version(3, 5), std::nullopt},
      {"version 2.1", with_version(2, 1), std::nullopt},
      {"a second record in the same read", followed_by(plain, {0x14, 0x03, 0x03, 0x00, 0x01, 0x01}), plain_cut},
      {"bytes that are no record after it", followed_by(plain, {'G', 'E', 'T'}), plain_cut},
      {"record ending right behind the name", ends_at_name, plain_cut},
      {"record one byte longer than the read", with_record_length(plain, plain_len + 1), std::nullopt},
      {"record length at its maximum, read short", with_record_length(plain, 0xffff), std::nullopt},
      {"record length 0", with_record_length(plain, 0), std::nullopt},
      {"record ending inside the name", with_record_length(plain, plain_cut - 5), std::nullopt},
      {"one-byte name: cut at its start", one_byte, one_byte_at},
      {"empty name last: the second record would be empty", Hello{.extensions = {server_name({{0, {}}})}}.build(),
       std::nullopt},
      {"no server name", Hello{.extensions = {filler(0x000a, 8)}}.build(), std::nullopt},
      {"ServerHello", Hello{.handshake_type = 2, .extensions = {name}}.build(), std::nullopt},
      {"application data record", Hello{.content_type = 0x17, .extensions = {name}}.build(), std::nullopt},
      {"plain text", text("GET / HTTP/1.1\r\nHost: blocked.example\r\n\r\n"), std::nullopt},
      {"header only", Bytes{0x16, 0x03, 0x01, 0x00, 0x00}, std::nullopt},
      {"four bytes", Bytes{0x16, 0x03, 0x01, 0x00}, std::nullopt},
      {"nothing", Bytes{}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = split_record(c.data);
    if (!c.cut) {
      EXPECT_EQ(describe(got), "none") << c.name;
      continue;
    }
    EXPECT_EQ(describe(got), describe(records_cut_at(c.data, *c.cut))) << c.name;
    // Where no record split is made, the engine falls back to the "sni-middle" cut.
    EXPECT_EQ(describe(split_offset(c.data, SplitStrategy::tls_record)), std::to_string(*c.cut)) << c.name;
    if (got) expect_same_stream(c.data, *got, c.name);
  }
  EXPECT_EQ(describe(split_offset(text("plain"), SplitStrategy::tls_record)), "2");
  EXPECT_EQ(describe(split_offset(with_record_length(plain, plain_len + 1), SplitStrategy::tls_record)),
            std::to_string(plain_cut));
}

TEST(split_record, captured_client_hellos) {
  // openssl s_client with -tls1_3 and -tls1_2, curl, chromium: each a whole
  // record; the first of the two records ends inside the name.
  const std::string name = "capture.halvane.test";
  for (const char* file : {"openssl-tls13.bin", "openssl-tls12.bin", "curl.bin", "chromium.bin"}) {
    const Bytes hello = load(file);
    ASSERT_EQ(record_length(hello) + 5, hello.size()) << file;
    const auto pos =
        static_cast<std::size_t>(std::search(hello.begin(), hello.end(), name.begin(), name.end()) - hello.begin());
    const auto got = split_record(hello);
    ASSERT_EQ(describe(got), describe(records_cut_at(hello, pos + 10))) << file;
    expect_same_stream(hello, *got, file);
    const Wire w = wire(hello, *got);
    EXPECT_EQ(std::search(w.head.begin(), w.head.end(), name.begin(), name.end()), w.head.end()) << file;
  }
}

}  // namespace

namespace {

// Every length a server name can have: exactly that length, letters, digits
// and dots only, no empty label, none over 63 bytes.
// The end the header gives, read from the first 5 bytes only: "auto" reads
// the client up to it before its first try, so a byte off is a hang or a
// ClientHello tried in part.
TEST(first_record_end, table) {
  struct Case {
    Bytes data;
    std::optional<std::size_t> want;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{0x16, 0x03, 0x01, 0x02}, std::nullopt},  // the length is not whole yet
      {{0x16, 0x03, 0x01, 0x00, 0x00}, 5},
      {{0x16, 0x03, 0x01, 0x02, 0x00, 0x01}, 517},  // bytes behind the header do not count
      {{0x16, 0x03, 0x01, 0x40, 0x00}, 16389},      // the longest a record may be
      {{0x17, 0x03, 0x03, 0xff, 0xff}, 65540},      // the largest any header can give
  };
  for (const auto& c : cases) EXPECT_EQ(halvane::hello::first_record_end(c.data), c.want) << c.data.size();
}

TEST(harmless_name, every_length_is_a_valid_host_name) {
  for (std::size_t n = 1; n <= 253; ++n) {
    const std::string name = halvane::hello::harmless_name(n);
    ASSERT_EQ(name.size(), n);
    EXPECT_NE(name.front(), '.') << name;
    EXPECT_NE(name.back(), '.') << name;
    std::size_t label = 0;
    for (char c : name) {
      if (c == '.') {
        EXPECT_GT(label, 0u) << name;
        label = 0;
        continue;
      }
      EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) << name;
      EXPECT_LE(++label, 63u) << name;
    }
  }
  EXPECT_EQ(halvane::hello::harmless_name(13), "w.example.com");
}

TEST(make_decoy, only_the_server_name_changes) {
  struct Case {
    std::string_view what;
    Bytes hello;
    std::string_view chosen;
    std::string want_name;  // empty: no decoy
  };
  const Case cases[] = {
      {"blocked name", Hello{.extensions = {server_name({{0, text("blocked.test")}})}}.build(), "", "wwwwwwwwwwww"},
      {"long name", Hello{.extensions = {server_name({{0, text("a-much-longer-name.blocked.test")}})}}.build(), "",
       "wwwwwwwwwwwwwwwwwww.example.com"},
      {"chosen name of the same length", Hello{.extensions = {server_name({{0, text("blocked.test")}})}}.build(),
       "harmless.org", "harmless.org"},
      {"chosen name of another length is not used",
       Hello{.extensions = {server_name({{0, text("blocked.test")}})}}.build(), "example.org", "wwwwwwwwwwww"},
      {"chosen name two or more bytes shorter goes under it",
       Hello{.extensions = {server_name({{0, text("blocked.test")}})}}.build(), "ok.test", "wwww.ok.test"},
      {"chosen name longer is not used", Hello{.extensions = {server_name({{0, text("blocked.test")}})}}.build(),
       "allowed.example", "wwwwwwwwwwww"},
      {"no server name", Hello{}.build(), "", ""},
      {"not a handshake", text("GET / HTTP/1.1\r\n\r\n"), "", ""},
  };
  for (const auto& c : cases) {
    const auto decoy = halvane::hello::make_decoy(c.hello, c.chosen);
    if (c.want_name.empty()) {
      EXPECT_FALSE(decoy) << c.what;
      continue;
    }
    ASSERT_TRUE(decoy) << c.what;
    const auto sni = find_sni(c.hello);
    ASSERT_TRUE(sni) << c.what;
    ASSERT_EQ(decoy->size(), c.hello.size()) << c.what;
    EXPECT_EQ(find_sni(*decoy), sni) << c.what;
    EXPECT_EQ(std::string(decoy->begin() + static_cast<std::ptrdiff_t>(sni->offset),
                          decoy->begin() + static_cast<std::ptrdiff_t>(sni->offset + sni->length)),
              c.want_name)
        << c.what;
    for (std::size_t i = 0; i < decoy->size(); ++i) {
      if (i >= sni->offset && i < sni->offset + sni->length) continue;
      ASSERT_EQ((*decoy)[i], c.hello[i]) << c.what << " at " << i;
    }
  }
}

}  // namespace

#include "bypass/hello/client_hello.hpp"

namespace {

// Our own ClientHello is found, named and cut as a browser's is.
TEST(make_client_hello, names_the_server_where_the_locator_finds_it) {
  for (std::string_view name : {"a", "blocked.test", "x.example.org"}) {
    const auto hello = halvane::hello::make_client_hello(name);
    ASSERT_GE(hello.size(), 5u);
    EXPECT_EQ(hello.size(), 5u + ((std::size_t{hello[3]} << 8) | hello[4])) << "one whole record";
    const auto sni = halvane::hello::find_sni(hello);
    ASSERT_TRUE(sni) << name;
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(hello.data() + sni->offset), sni->length), name);
    EXPECT_TRUE(halvane::hello::split_record(hello)) << name;
  }
  EXPECT_NE(halvane::hello::make_client_hello("a.test"), halvane::hello::make_client_hello("a.test"))
      << "the random fields are random";
}

}  // namespace
