/*
 * Checks the DNS wire format in both directions: host names and queries are compared as hex, and
 * answers are decoded from replies built in memory. An answer case goes from a Reply through
 * encode, an optional edit of the raw bytes, and decode_answer to a line of text. That text holds
 * either the addresses or negative result with its TTL, or the error, so one table covers good and
 * malformed messages alike.
 */
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "bypass/dns/message.hpp"
#include "support/dns_builder.hpp"

namespace halvane::dns {
namespace {

using namespace testing;

// Prints a result through its stream operator, which covers value and error; errors come out with
// "error: " in front, as the tables expect.
template <class T>
std::string describe(const result<T>& r) {
  std::ostringstream os;
  os << r;
  return os.str();
}

std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  // The loop variable is unsigned so that bytes from 0x80 up give an index of 8 to 15 rather than
  // a negative one.
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

TEST(dns_wire_name, table) {
  struct Case {
    std::string host;
    std::string want;
  };
  const std::string label63(63, 'a');
  // 4 labels of 63 plus one of 61: 253 bytes in dotted form.
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  // Names are lowercased and one trailing dot is dropped, while a second one counts as an empty
  // label. Adding "c" to name253 makes its last label 62 bytes, still legal, so only the total
  // length of 254 can be refused. The literal with 0xc3 0xbc is split because the following "c"
  // would be read as another hex digit, and the name with a NUL gives its length because the
  // string would otherwise end there.
  const Case cases[] = {
      {"example.com", "076578616d706c6503636f6d00"},
      {"WWW.Example.COM.", "03777777076578616d706c6503636f6d00"},
      {"a_b-c.d",
       "05615f622d630164"
       "00"},
      {"", "error: invalid host name: empty"},
      {".", "error: invalid host name: empty"},
      {"a..b", "error: invalid host name: empty label"},
      {".a", "error: invalid host name: empty label"},
      {"a.b..", "error: invalid host name: empty label"},
      {label63 + ".com", "3f" + hex(label63) + "03636f6d00"},
      {label63 + "a.com", "error: invalid host name: label longer than 63 bytes"},
      {name253 + "c", "error: invalid host name: longer than 253 bytes"},
      {"exa mple.com", "error: invalid host name: character 0x20 cannot be encoded"},
      {"ex/ample.com", "error: invalid host name: character '/' cannot be encoded"},
      {"b\xc3\xbc"
       "cher.de",
       "error: invalid host name: character 0xc3 cannot be encoded"},
      {std::string("a\0b.com", 7), "error: invalid host name: character 0x00 cannot be encoded"},
  };
  for (const auto& c : cases) {
    auto w = wire_name(c.host);
    EXPECT_EQ(w ? hex(*w) : describe(w), c.want) << c.host;
  }
  // The longest legal name: 253 bytes dotted, 255 in wire form.
  auto longest = wire_name(name253);
  ASSERT_TRUE(longest) << longest;
  // Three labels take 64 bytes each with their length byte, the last takes 62, and the closing
  // zero takes 1: 192 + 62 + 1 = 255.
  EXPECT_EQ(longest->size(), 255u);
  EXPECT_EQ(dotted(*longest), name253);
}

TEST(dns_query, encodes_one_recursive_question) {
  // In order: the ID, flags with only "recursion desired" set, counts of one question and no
  // records, the name, type 28 (AAAA) and class 1 (IN). Numbers are big-endian.
  auto q = encode_query(0x1234, wire("example.com"), RecordType::aaaa);
  EXPECT_EQ(hex(std::string(q.begin(), q.end())),
            "1234"
            "0100"
            "0001"
            "0000"
            "0000"
            "0000"
            "076578616d706c6503636f6d00"
            "001c"
            "0001");
}

// One row of the answer table. An empty poke leaves the encoded reply as it is; type is what the
// decoder is told was asked, which may differ from the question inside the reply.
struct Case {
  std::string name;
  Reply reply;
  std::function<void(Bytes&)> poke;
  std::string want;
  RecordType type = RecordType::a;
};

// Offsets in a reply to "example.com": the question name starts at 12, the
// first answer record at 29.
constexpr std::size_t qname_at = 12, answer_at = 29;

// The ID is 0 because the tests pass 0 to decode_answer as the expected one. qtype 1 is A and 28
// is AAAA.
Reply reply(std::vector<Rr> answers, std::vector<Rr> authority = {}, std::uint16_t rcode = 0, std::uint16_t qtype = 1) {
  return Reply{0, rcode, "example.com", qtype, std::move(answers), std::move(authority)};
}

TEST(dns_answer, table) {
  // "ttl -" means that the answer gives no time to keep it. A negative answer takes the smallest
  // of the SOA's TTL, the SOA's minimum field and the TTLs along the CNAME chain: 3600, 600 and 20
  // give 20. Without an SOA there is no time, even when a CNAME has one.
  const Case cases[] = {
      {"one address", reply({a("example.com", "93.184.216.34")}), {}, "addresses 93.184.216.34 ttl 300"},
      {"several, in answer order, smallest ttl",
       reply({a("example.com", "10.0.0.2", 90), a("example.com", "10.0.0.1", 60)}),
       {},
       "addresses 10.0.0.2,10.0.0.1 ttl 60"},
      {"owner case ignored", reply({a("EXAMPLE.Com", "10.0.0.1")}), {}, "addresses 10.0.0.1 ttl 300"},
      {"aaaa",
       reply({aaaa("example.com", "2001:db8::1", 60)}, {}, 0, 28),
       {},
       "addresses 2001:db8:0:0:0:0:0:1 ttl 60",
       RecordType::aaaa},
      {"records of another type are skipped",
       reply({aaaa("example.com", "2001:db8::1"), a("example.com", "10.0.0.1")}),
       {},
       "addresses 10.0.0.1 ttl 300"},
      {"cname chain: smallest ttl along it",
       reply({cname("example.com", "cdn.example.net", 100), cname("cdn.example.net", "edge.example.net", 50),
              a("edge.example.net", "10.1.1.1", 300)}),
       {},
       "addresses 10.1.1.1 ttl 50"},
      {"cname chain out of order",
       reply({a("edge.example.net", "10.1.1.1", 30), cname("cdn.example.net", "edge.example.net", 50),
              cname("example.com", "cdn.example.net", 100)}),
       {},
       "addresses 10.1.1.1 ttl 30"},
      {"addresses of names off the chain are ignored",
       reply(
           {cname("example.com", "cdn.example.net"), a("example.com", "10.9.9.9"), a("other.example.net", "10.8.8.8")}),
       {},
       "no data ttl -"},
      {"cname loop",
       reply({cname("example.com", "b.example.com"), cname("b.example.com", "example.com")}),
       {},
       "error: malformed answer: CNAME chain too long"},
      {"nxdomain: soa minimum", reply({}, {soa("com", 3600, 60)}, 3), {}, "no such name ttl 60"},
      {"nodata: soa ttl caps the minimum", reply({}, {soa("example.com", 30, 600)}), {}, "no data ttl 30"},
      {"nodata behind a cname: chain ttl caps it",
       reply({cname("example.com", "cdn.example.net", 20)}, {soa("example.net", 3600, 600)}),
       {},
       "no data ttl 20"},
      {"nodata without soa", reply({}), {}, "no data ttl -"},
      {"servfail", reply({}, {}, 2), {}, "error: server failure (SERVFAIL)"},
      {"refused", reply({}, {}, 5), {}, "error: query refused (REFUSED)"},
      {"other rcode", reply({}, {}, 4), {}, "error: server error (RCODE 4)"},
      {"ttl with top bit set is 0", reply({a("example.com", "10.0.0.1", 0x80000001u)}), {}, "addresses 10.0.0.1 ttl 0"},
      {"wrong id", reply({a("example.com", "10.0.0.1")}), [](Bytes& b) { b[1] = 7; },
       "error: malformed answer: wrong ID"},
      {"not a response", reply({a("example.com", "10.0.0.1")}), [](Bytes& b) { b[2] &= 0x7F; },
       "error: malformed answer: not a response"},
      {"opcode", reply({a("example.com", "10.0.0.1")}), [](Bytes& b) { b[2] |= 0x10; },
       "error: malformed answer: unexpected opcode"},
      {"tc bit", reply({a("example.com", "10.0.0.1")}), [](Bytes& b) { b[2] |= 0x02; },
       "error: malformed answer: truncated (TC bit set)"},
      {"no question", reply({}), [](Bytes& b) { b[5] = 0; }, "error: malformed answer: question count 0"},
      {"two questions", reply({}), [](Bytes& b) { b[5] = 2; }, "error: malformed answer: question count 2"},
      {"other name asked",
       Reply{0, 0, "example.org", 1, {a("example.org", "10.0.0.1")}, {}},
       {},
       "error: malformed answer: question does not match"},
      {"other type asked",
       reply({a("example.com", "10.0.0.1")}, {}, 0, 28),
       {},
       "error: malformed answer: question does not match"},
      {"other class asked", reply({}), [](Bytes& b) { b[28] = 3; }, "error: malformed answer: question does not match"},
      {"answer count lies", reply({a("example.com", "10.0.0.1")}), [](Bytes& b) { b[7] = 2; },
       "error: malformed answer: truncated name"},
      {"authority count lies", reply({a("example.com", "10.0.0.1")}), [](Bytes& b) { b[9] = 1; },
       "error: malformed answer: truncated name"},
      {"rdlength past the end", reply({a("example.com", "10.0.0.1")}), [](Bytes& b) { b[answer_at + 22] = 5; },
       "error: malformed answer: truncated record"},
      {"address of the wrong size", reply({a("example.com", "10.0.0.1")}),
       [](Bytes& b) {
         // The extra byte below makes the longer record complete, so the address size is what
         // fails; without it the case would end as "truncated record", like the one before.
         b[answer_at + 22] = 5;
         b.push_back(0);
       },
       "error: malformed answer: bad address record"},
      {"owner compressed to the question", reply({a("example.com", "10.0.0.1")}),
       [](Bytes& b) {
         // Saves what follows the 13-byte owner name before the resize drops it; the two-byte
         // pointer to the question name then takes the owner's place.
         Bytes rr(b.begin() + answer_at + 13, b.end());
         b.resize(answer_at);
         b.insert(b.end(), {0xC0, qname_at});
         b.insert(b.end(), rr.begin(), rr.end());
       },
       "addresses 10.0.0.1 ttl 300"},
      {"pointer to itself", reply({a("example.com", "10.0.0.1")}),
       [](Bytes& b) {
         b[answer_at] = 0xC0;
         b[answer_at + 1] = answer_at;
       },
       "error: malformed answer: bad compression pointer"},
      {"forward pointer", reply({a("example.com", "10.0.0.1")}),
       [](Bytes& b) {
         b[answer_at] = 0xC0;
         // Offset 37 holds the "com" label of this same name, so the target is well formed and is
         // refused only for lying ahead.
         b[answer_at + 1] = answer_at + 8;
       },
       "error: malformed answer: bad compression pointer"},
      {"pointer loop through labels", reply({a("example.com", "10.0.0.1")}),
       [](Bytes& b) {
         // "example" then a pointer back to the start of this same name.
         b[answer_at + 8] = 0xC0;
         // The pointer sits at 37 and its target is 29. A check that the target lies before the
         // pointer would accept this and go round forever; the target must lie before the start of
         // the name being read.
         b[answer_at + 9] = answer_at;
       },
       "error: malformed answer: bad compression pointer"},
      {"trailing bytes are ignored", reply({}),
       [](Bytes& b) {
         b.insert(b.end(), {0, 0, 0, 0});
       },
       "no data ttl -"},
      {"truncated pointer", reply({}),
       [](Bytes& b) {
         // Announces one answer, of which only the first byte of a pointer exists.
         b[7] = 1;
         b.push_back(0xC0);
       },
       "error: malformed answer: truncated name"},
      {"reserved label type", reply({a("example.com", "10.0.0.1")}), [](Bytes& b) { b[answer_at] = 0x47; },
       "error: malformed answer: bad label type"},
      {"cname data longer than its name", reply({cname("example.com", "b.example.com")}),
       [](Bytes& b) {
         // The added byte keeps the record complete, so the name ends one byte before its data
         // does.
         b[answer_at + 22] += 1;
         b.push_back(0);
       },
       "error: malformed answer: bad CNAME record"},
      {"soa rdlength too long", reply({}, {soa("com", 60, 60)}, 3),
       [](Bytes& b) {
         // The SOA is the last record, so the byte just before its data is the low byte of its
         // length. The index is taken from the end of the message, so the edit must come before
         // the push.
         b[b.size() - soa("com", 60, 60).rdata.size() - 1] += 1;
         b.push_back(0);
       },
       "error: malformed answer: bad SOA record"},
      {"soa cut short", reply({}, {soa("com", 60, 60)}, 3),
       [](Bytes& b) {
         // Length and data shrink together: the record still fits the message exactly, and the
         // fault lies inside the SOA fields. As above, the edit must come before the size changes.
         b[b.size() - soa("com", 60, 60).rdata.size() - 1] -= 1;
         b.pop_back();
       },
       "error: malformed answer: bad SOA record"},
  };
  for (const auto& c : cases) {
    Bytes msg = encode(c.reply);
    // Calling an empty std::function throws, so rows without an edit skip it.
    if (c.poke) c.poke(msg);
    EXPECT_EQ(describe(decode_answer(msg, 0, wire("example.com"), c.type)), c.want) << c.name;
  }
}

TEST(dns_answer, every_truncation_fails_cleanly) {
  Bytes msg = encode(reply({cname("example.com", "cdn.example.net", 100), a("cdn.example.net", "10.1.1.1")},
                           {soa("example.net", 60, 60)}));
  // The whole message must decode first, or the failures below would prove nothing about the cuts.
  ASSERT_TRUE(decode_answer(msg, 0, wire("example.com"), RecordType::a));
  // The loop stops one byte short of the full size. Cuts inside the authority section must fail
  // too, although the address has already been read by then.
  for (std::size_t n = 0; n < msg.size(); ++n) {
    auto r = decode_answer(std::span(msg.data(), n), 0, wire("example.com"), RecordType::a);
    ASSERT_FALSE(r) << "prefix of " << n << " bytes: " << r;
    // rfind with position 0 can match only at the start, so this tests for the prefix.
    EXPECT_EQ(r.error_text().rfind("malformed answer: ", 0), 0u) << r;
  }
}

TEST(dns_answer, names_grown_through_pointers_stop_at_255_bytes) {
  // A first record whose data holds five names, each a 63-byte label and a
  // pointer to the one before (the first points to the question); a second
  // record is owned by the k-th of them, 77 + 64 k bytes long.
  Bytes msg = encode(reply({}));
  // Two answers are announced: the one appended here and the one the last loop adds to each copy.
  msg[7] = 2;
  // Owner "x", type 16 (TXT), class 1, TTL 60. The data length is 5 names of 66 bytes each: a
  // length byte, 63 letters and a two-byte pointer.
  msg.insert(msg.end(), {1, 'x', 0, 0, 16, 0, 1, 0, 0, 0, 60, 330 >> 8, 330 & 0xFF});
  std::vector<std::size_t> starts;
  std::size_t prev = qname_at;
  for (int i = 0; i < 5; ++i) {
    starts.push_back(msg.size());
    msg.push_back(63);
    msg.insert(msg.end(), 63, 'x');
    // A pointer has 14 bits of offset, so the high bits share a byte with the 0xC0 mark. The names
    // start at 42, 108, 174, 240 and 306.
    msg.insert(msg.end(), {static_cast<std::uint8_t>(0xC0 | (prev >> 8)), static_cast<std::uint8_t>(prev)});
    prev = starts.back();
  }
  // The lengths are 77, 141, 205, 269 and 333 bytes, so the fourth is the first over 255. The
  // shorter names decode, but they are not the name asked for, so their address is ignored.
  const char* want[] = {"no data ttl -", "no data ttl -", "no data ttl -", "error: malformed answer: name too long",
                        "error: malformed answer: name too long"};
  for (std::size_t k = 0; k < starts.size(); ++k) {
    Bytes m = msg;
    m.insert(m.end(), {static_cast<std::uint8_t>(0xC0 | (starts[k] >> 8)), static_cast<std::uint8_t>(starts[k]), 0, 1,
                       0, 1, 0, 0, 0, 60, 0, 4, 10, 0, 0, 1});
    EXPECT_EQ(describe(decode_answer(m, 0, wire("example.com"), RecordType::a)), want[k]) << k;
  }
}

}  // namespace
}  // namespace halvane::dns
