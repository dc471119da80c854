// The fake-address pool and the answers the stack gives the inside's resolver.
#include "launcher/netstack/dns.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace halvane::launcher::dns;

std::string dotted(std::uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." + std::to_string((a >> 8) & 255) + "." +
         std::to_string(a & 255);
}

TEST(fake_pool, a_full_pool_gives_the_least_recently_used_address_to_a_new_name) {
  FakePool pool(3);
  const auto a = pool.address_for("a.test"), b = pool.address_for("b.test"), c = pool.address_for("c.test");
  EXPECT_EQ(dotted(a), "198.18.1.0");
  EXPECT_EQ(dotted(c), "198.18.1.2");
  EXPECT_EQ(pool.address_for("a.test"), a) << "a name keeps its address";
  EXPECT_EQ(pool.name_for(b), "b.test");  // a connection to b counts as a use: c is now the oldest
  const auto d = pool.address_for("d.test");
  EXPECT_EQ(d, c);
  EXPECT_EQ(pool.name_for(c), "d.test");
  EXPECT_EQ(pool.address_for("c.test"), a) << "c comes back in the place of the oldest, a";
  EXPECT_EQ(pool.name_for(a), "c.test");
  EXPECT_EQ(pool.size(), 3u);
  EXPECT_EQ(pool.name_for(a + 3), std::nullopt) << "never given out";
}

TEST(fake_pool, covers_the_benchmarking_range_past_the_inside_addresses) {
  EXPECT_FALSE(FakePool::in_pool(0xC6120001));  // 198.18.0.1, the inside
  EXPECT_FALSE(FakePool::in_pool(0xC6120002));  // 198.18.0.2, its nameserver
  EXPECT_TRUE(FakePool::in_pool(0xC6120100));
  EXPECT_TRUE(FakePool::in_pool(0xC613FFFE));
  EXPECT_FALSE(FakePool::in_pool(0xC6140000));  // 198.20.0.0, outside 198.18.0.0/15
  FakePool huge(10'000'000);
  std::uint32_t last = 0;
  for (int i = 0; i < 200'000; ++i) last = huge.address_for("n" + std::to_string(i) + ".test");
  EXPECT_TRUE(FakePool::in_pool(last)) << dotted(last);
  EXPECT_EQ(huge.size(), pool_last - pool_first + 1);
}

Bytes query(const std::string& name, std::uint16_t type, std::uint8_t flags = 0x01, std::uint16_t qdcount = 1) {
  Bytes q{0xab, 0xcd, flags, 0x00, 0, static_cast<std::uint8_t>(qdcount), 0, 0, 0, 0, 0, 0};
  std::size_t start = 0;
  while (start < name.size()) {
    auto dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    q.push_back(static_cast<std::uint8_t>(dot - start));
    q.insert(q.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
             name.begin() + static_cast<std::ptrdiff_t>(dot));
    start = dot + 1;
  }
  q.insert(q.end(), {0, static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type), 0, 1});
  return q;
}

// "id flags rcode questions answers [data]" of a reply; the data: an address or a name.
std::string describe(const std::optional<Bytes>& r, std::size_t question_end) {
  if (!r) return "dropped";
  const auto& b = *r;
  std::string s = std::to_string(b[0] << 8 | b[1]) + " qr=" + std::to_string(b[2] >> 7) +
                  " rd=" + std::to_string(b[2] & 1) + " rcode=" + std::to_string(b[3] & 15) +
                  " qd=" + std::to_string(b[5]) + " an=" + std::to_string(b[7]);
  if (b[7] == 0) return s;
  std::size_t at = question_end + 2;
  const int type = b[at] << 8 | b[at + 1];
  const std::size_t len = static_cast<std::size_t>(b[at + 8] << 8 | b[at + 9]);
  at += 10;
  s += " ttl=" + std::to_string(b[question_end + 8] << 8 | b[question_end + 9]);
  if (type == 1) return s + " A " + dotted(b[at] << 24 | b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3]);
  std::string name;
  for (std::size_t i = at; i < at + len && b[i] != 0; i += b[i] + 1u) {
    if (!name.empty()) name += '.';
    name.append(b.begin() + static_cast<std::ptrdiff_t>(i + 1), b.begin() + static_cast<std::ptrdiff_t>(i + 1 + b[i]));
  }
  return s + " PTR " + name;
}

TEST(fake_dns, answer_table) {
  FakePool pool(16);
  pool.address_for("first.test");  // 198.18.1.0
  Bytes compressed = query("x.test", 1);
  compressed[12] = 0xc0;
  Bytes truncated = query("x.test", 1);
  truncated.resize(truncated.size() - 2);
  struct Case {
    std::string name;
    Bytes in;
    std::string want;
  };
  const Case cases[] = {
      {"A gets a fake address", query("Site.Test", 1), "43981 qr=1 rd=1 rcode=0 qd=1 an=1 ttl=30 A 198.18.1.1"},
      {"the same name, any case, the same address", query("site.test", 1),
       "43981 qr=1 rd=1 rcode=0 qd=1 an=1 ttl=30 A 198.18.1.1"},
      {"ANY as A", query("other.test", 255), "43981 qr=1 rd=1 rcode=0 qd=1 an=1 ttl=30 A 198.18.1.2"},
      {"AAAA: no records", query("site.test", 28), "43981 qr=1 rd=1 rcode=0 qd=1 an=0"},
      {"HTTPS records: none", query("site.test", 65), "43981 qr=1 rd=1 rcode=0 qd=1 an=0"},
      {"PTR of a pool address", query("0.1.18.198.in-addr.arpa", 12),
       "43981 qr=1 rd=1 rcode=0 qd=1 an=1 ttl=30 PTR first.test"},
      {"PTR of another address", query("1.0.0.127.in-addr.arpa", 12), "43981 qr=1 rd=1 rcode=0 qd=1 an=0"},
      {"a name SOCKS could not carry", query("a b.test", 1), "43981 qr=1 rd=1 rcode=5 qd=1 an=0"},
      {"two questions", query("site.test", 1, 0x01, 2), "43981 qr=1 rd=1 rcode=1 qd=0 an=0"},
      {"a compressed question", compressed, "43981 qr=1 rd=1 rcode=1 qd=0 an=0"},
      {"a cut question", truncated, "43981 qr=1 rd=1 rcode=1 qd=0 an=0"},
      {"not a standard query", query("site.test", 1, 0x11), "43981 qr=1 rd=1 rcode=4 qd=0 an=0"},
      {"a reply is not answered", query("site.test", 1, 0x81), "dropped"},
      {"shorter than a header", Bytes{1, 2, 3}, "dropped"},
  };
  for (const auto& c : cases) {
    const std::size_t question_end = c.in.size();
    EXPECT_EQ(describe(answer(c.in, pool), question_end), c.want) << c.name;
  }
}

}  // namespace
