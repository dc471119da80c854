/*
 * Turns host names into DNS queries and replies into addresses or negative answers. A name is
 * first put into lower-case wire form by wire_name; encode_query copies that form behind a header,
 * and decode_answer needs the same ID, name and type to match the reply. Decoding works on the
 * whole message, since compressed names point back into it: records are split out first, then the
 * CNAME chain is followed, and addresses are taken from the name at its end. Malformed input comes
 * back as an error result, never as a partial answer.
 */
#include "bypass/dns/message.hpp"

#include <algorithm>
#include <limits>

namespace halvane::dns {
namespace {

constexpr std::uint16_t class_in = 1;
constexpr std::size_t header_size = 12;
// Counts the length byte of each label and the closing zero byte.
constexpr std::size_t max_wire_name = 255;
// Compression pointers cannot loop, but CNAME records can: a to b and b to a would be followed for
// ever without this limit.
constexpr int max_chain = 16;

error malformed(std::string_view what) { return fail("malformed answer: " + std::string(what)); }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Bytes above 0x7F are refused, so an internationalised name must arrive already in its ASCII
// form.
bool encodable(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

std::string show_char(char c) {
  static constexpr char hex[] = "0123456789abcdef";
  // Unsigned first, because a negative char shifted right would index outside the digit table.
  auto u = static_cast<unsigned char>(c);
  if (u > 0x20 && u < 0x7f) return std::string("'") + c + "'";
  return std::string("0x") + hex[u >> 4] + hex[u & 15];
}

// Bounds-checked big-endian reads over the whole message.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> msg) : msg_(msg) {}

  std::size_t size() const { return msg_.size(); }
  // Subtracts instead of adding pos and n, so a large n cannot wrap round. An empty range at the
  // very end of the message is accepted, which a last record without data needs.
  bool has(std::size_t pos, std::size_t n) const { return pos <= msg_.size() && n <= msg_.size() - pos; }
  std::uint8_t u8(std::size_t pos) const { return msg_[pos]; }
  // The fixed-width reads do no check of their own: the caller must have established the range
  // with has().
  std::uint16_t u16(std::size_t pos) const { return static_cast<std::uint16_t>((msg_[pos] << 8) | msg_[pos + 1]); }
  std::uint32_t u32(std::size_t pos) const {
    // Each byte is widened before the shift; as a plain int, a top byte of 0x80 or more would be
    // shifted into the sign bit.
    return (std::uint32_t{msg_[pos]} << 24) | (std::uint32_t{msg_[pos + 1]} << 16) |
           (std::uint32_t{msg_[pos + 2]} << 8) | std::uint32_t{msg_[pos + 3]};
  }

  struct Name {
    std::string wire;  // lower-cased
    std::size_t end;   // first byte after the name where it is stored
  };

  // Every compression pointer must point before the place where the current
  // run of labels began, so the targets strictly decrease: no loop can form.
  result<Name> name(std::size_t pos) const {
    std::string wire;
    // Set once, at the first pointer or at the closing zero if there was none, so later jumps do
    // not move it. A name at 40 holding "www" and then a pointer at 44 ends at 46, wherever the
    // pointer leads.
    std::optional<std::size_t> end;
    std::size_t run_start = pos;
    while (true) {
      if (!has(pos, 1)) return malformed("truncated name");
      std::uint8_t len = msg_[pos];
      if ((len & 0xC0) == 0xC0) {
        if (!has(pos, 2)) return malformed("truncated name");
        // The low 14 bits are an offset from the start of the message: C0 0C gives 12, the first
        // byte after the header.
        std::size_t target = (std::size_t{len & 0x3Fu} << 8) | msg_[pos + 1];
        if (!end) end = pos + 2;
        if (target >= run_start) return malformed("bad compression pointer");
        pos = run_start = target;
        continue;
      }
      // Only the patterns 01 and 10 in the top bits get here. Past this line a length is at most
      // 63.
      if (len & 0xC0) return malformed("bad label type");
      if (len == 0) {
        wire.push_back('\0');
        if (!end) end = pos + 1;
        return Name{std::move(wire), *end};
      }
      if (!has(pos + 1, len)) return malformed("truncated name");
      // Adds the length byte, the label and the closing zero still to come. With 250 bytes
      // collected, a label of 3 makes 255 and passes; one of 4 is refused.
      if (wire.size() + 1 + len + 1 > max_wire_name) return malformed("name too long");
      wire.push_back(static_cast<char>(len));
      for (std::size_t i = 0; i < len; ++i) wire.push_back(lower(static_cast<char>(msg_[pos + 1 + i])));
      pos += 1 + len;
    }
  }

 private:
  std::span<const std::uint8_t> msg_;
};

struct Record {
  std::string owner;
  std::uint16_t type;
  std::uint16_t klass;
  std::uint32_t ttl;
  // An offset into the message, not a copy of the data: names inside it may be compressed and need
  // the whole message to be read.
  std::size_t rdata;
  std::size_t rdlength;
};

// Parses `count` records from `pos`; `pos` ends after the last one.
result<std::vector<Record>> records(const Reader& r, std::size_t& pos, std::size_t count) {
  std::vector<Record> out;
  // The count is the sender's claim, up to 65535, so the message size bounds the reservation: 512
  // bytes reserve at most 46 records.
  out.reserve(std::min<std::size_t>(count, r.size() / 11));  // a record takes at least 11 bytes
  for (std::size_t i = 0; i < count; ++i) {
    auto owner = r.name(pos);
    if (!owner) return std::move(owner).take_error();
    pos = owner->end;
    // The fixed part after the owner: type 2 bytes, class 2, TTL 4, data length 2.
    if (!r.has(pos, 10)) return malformed("truncated record");
    Record rec{std::move(owner->wire), r.u16(pos), r.u16(pos + 2), r.u32(pos + 4), pos + 10, r.u16(pos + 8)};
    if (rec.ttl > 0x7FFFFFFFu) rec.ttl = 0;  // RFC 2181: a TTL with the top bit set means 0
    // Later steps rely on this check: collect_addresses copies record data without testing the
    // range again.
    if (!r.has(rec.rdata, rec.rdlength)) return malformed("truncated record");
    pos = rec.rdata + rec.rdlength;
    out.push_back(std::move(rec));
  }
  return out;
}

// A name that fills the record data exactly.
result<std::string> rdata_name(const Reader& r, const Record& rec) {
  auto n = r.name(rec.rdata);
  if (!n) return std::move(n).take_error();
  // name() is bounded by the message, not by the record, so a name running past its record, or
  // stopping short of it, shows up only here.
  if (n->end != rec.rdata + rec.rdlength) return malformed("bad CNAME record");
  return std::move(n->wire);
}

// SOA: two names, then serial, refresh, retry, expire, minimum.
result<std::uint32_t> soa_minimum(const Reader& r, const Record& rec) {
  auto mname = r.name(rec.rdata);
  if (!mname) return std::move(mname).take_error();
  auto rname = r.name(mname->end);
  if (!rname) return std::move(rname).take_error();
  // Five 32-bit fields make 20 bytes. Since records() has checked the record's range, this
  // equality also keeps the read of the last field inside the message.
  if (rname->end + 20 != rec.rdata + rec.rdlength) return malformed("bad SOA record");
  std::uint32_t minimum = r.u32(rname->end + 16);
  if (minimum > 0x7FFFFFFFu) minimum = 0;
  // The record's own TTL caps the minimum: a minimum of 1800 under a TTL of 300 gives 300.
  return std::min(minimum, rec.ttl);
}

// The header of an answer to query `id`: its response code, NOERROR (0) or
// NXDOMAIN (3); every other code is an error text.
result<unsigned> response_code(const Reader& r, std::uint16_t id) {
  // Must come first: it covers the header reads here and also the record counts that skip_question
  // and decode_answer read later.
  if (!r.has(0, header_size)) return malformed("truncated header");
  if (r.u16(0) != id) return malformed("wrong ID");
  const std::uint16_t flags = r.u16(2);
  if (!(flags & 0x8000)) return malformed("not a response");
  if ((flags >> 11) & 0xF) return malformed("unexpected opcode");
  if (flags & 0x0200) return malformed("truncated (TC bit set)");
  const unsigned rcode = flags & 0xF;
  if (rcode == 2) return fail("server failure (SERVFAIL)");
  if (rcode == 5) return fail("query refused (REFUSED)");
  if (rcode != 0 && rcode != 3) return fail("server error (RCODE " + std::to_string(rcode) + ")");
  return rcode;
}

// The one question, which must be the one asked; where the answer records begin.
result<std::size_t> skip_question(const Reader& r, std::string_view wire, RecordType type) {
  if (r.u16(4) != 1) return malformed("question count " + std::to_string(r.u16(4)));
  auto qname = r.name(header_size);
  if (!qname) return std::move(qname).take_error();
  const std::size_t pos = qname->end;
  if (!r.has(pos, 4)) return malformed("truncated question");
  // The reader lower-cases the name, so a server that changes its letter case still matches, but
  // `wire` must itself be lower-case, as wire_name makes it.
  if (qname->wire != wire || r.u16(pos) != static_cast<std::uint16_t>(type) || r.u16(pos + 2) != class_in)
    return malformed("question does not match");
  return pos + 4;
}

// Follows the CNAME chain from `name`; the name whose records answer, with
// `ttl` lowered to the shortest TTL met on the way.
result<std::string> follow_cnames(const Reader& r, const std::vector<Record>& answers, std::string name,
                                  std::uint32_t& ttl) {
  for (int hops = 0;; ++hops) {
    // Searches from the start on each hop, so the order of the records does not matter; if a name
    // has several CNAME records, the first is followed. Sixteen hops are allowed and a seventeenth
    // record is an error.
    auto cname = std::find_if(answers.begin(), answers.end(), [&](const Record& rec) {
      return rec.type == static_cast<std::uint16_t>(RecordType::cname) && rec.klass == class_in && rec.owner == name;
    });
    if (cname == answers.end()) return name;
    if (hops == max_chain) return malformed("CNAME chain too long");
    auto target = rdata_name(r, *cname);
    if (!target) return std::move(target).take_error();
    name = std::move(*target);
    ttl = std::min(ttl, cname->ttl);
  }
}

// The addresses of `type` that `owner` has, into `out`; `ttl` lowered to theirs.
result<void> collect_addresses(std::span<const std::uint8_t> msg, const std::vector<Record>& answers,
                               const std::string& owner, RecordType type, Answer& out, std::uint32_t& ttl) {
  for (const Record& rec : answers) {
    // Records of other names, types or classes are skipped, not treated as errors: the CNAME
    // records of the chain sit in the same section.
    if (rec.type != static_cast<std::uint16_t>(type) || rec.klass != class_in || rec.owner != owner) continue;
    // Also keeps the copy below within its 16 bytes. An IPv4 address fills the first 4 and leaves
    // the rest zero.
    if (rec.rdlength != out.address_size) return malformed("bad address record");
    std::array<std::uint8_t, 16> a{};
    std::copy_n(msg.begin() + static_cast<std::ptrdiff_t>(rec.rdata), rec.rdlength, a.begin());
    out.addresses.push_back(a);
    ttl = std::min(ttl, rec.ttl);
  }
  return success();
}

// How long a negative answer may be cached: the first SOA's minimum (RFC 2308).
result<std::optional<std::uint32_t>> negative_ttl(const Reader& r, const std::vector<Record>& authority) {
  for (const Record& rec : authority) {
    if (rec.type != static_cast<std::uint16_t>(RecordType::soa) || rec.klass != class_in) continue;
    auto minimum = soa_minimum(r, rec);
    if (!minimum) return std::move(minimum).take_error();
    return std::optional<std::uint32_t>(*minimum);
  }
  // No SOA is not an error: the empty value tells the caller that the reply gave no lifetime.
  return std::optional<std::uint32_t>();
}

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

}  // namespace

// Builds length-prefixed labels and a closing zero: "Example.com" becomes 7 example 3 com 0, 13
// bytes. One trailing dot is dropped.
result<std::string> wire_name(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty()) return fail("invalid host name: empty");
  // The wire form is two bytes longer than the text, so 253 is what fits into max_wire_name.
  if (host.size() > 253) return fail("invalid host name: longer than 253 bytes");
  std::string wire;
  wire.reserve(host.size() + 2);
  std::size_t start = 0;
  // With `<=`, a dot left at the end still yields an empty label and is refused, as in "a..".
  // After the last label, start is size + 1 and the loop ends.
  while (start <= host.size()) {
    std::size_t dot = host.find('.', start);
    if (dot == std::string_view::npos) dot = host.size();
    std::string_view label = host.substr(start, dot - start);
    if (label.empty()) return fail("invalid host name: empty label");
    if (label.size() > 63) return fail("invalid host name: label longer than 63 bytes");
    wire.push_back(static_cast<char>(label.size()));
    for (char c : label) {
      if (!encodable(c)) return fail("invalid host name: character " + show_char(c) + " cannot be encoded");
      wire.push_back(lower(c));
    }
    start = dot + 1;
  }
  wire.push_back('\0');
  return wire;
}

// The reverse of wire_name, for text. It stops at the closing zero or at a length that overruns
// the input, keeping the labels read so far; the root name, or empty input, gives ".".
std::string dotted(std::string_view wire) {
  std::string out;
  std::size_t pos = 0;
  while (pos < wire.size()) {
    auto len = static_cast<std::uint8_t>(wire[pos]);
    if (len == 0 || pos + 1 + len > wire.size()) break;
    if (!out.empty()) out.push_back('.');
    out.append(wire.substr(pos + 1, len));
    pos += 1 + len;
  }
  return out.empty() ? "." : out;
}

// Copies `wire` unchecked, so it must come from wire_name. A query for example.com takes 12 + 13 +
// 4 = 29 bytes.
std::vector<std::uint8_t> encode_query(std::uint16_t id, std::string_view wire, RecordType type) {
  std::vector<std::uint8_t> out;
  out.reserve(header_size + wire.size() + 4);
  put16(out, id);
  put16(out, 0x0100);  // standard query, recursion desired
  put16(out, 1);       // one question
  put16(out, 0);
  put16(out, 0);
  put16(out, 0);
  out.insert(out.end(), wire.begin(), wire.end());
  put16(out, static_cast<std::uint16_t>(type));
  put16(out, class_in);
  return out;
}

result<Answer> decode_answer(std::span<const std::uint8_t> msg, std::uint16_t id, std::string_view wire,
                             RecordType type) {
  Reader r(msg);
  auto rcode = response_code(r, id);
  if (!rcode) return std::move(rcode).take_error();
  auto pos = skip_question(r, wire, type);
  if (!pos) return std::move(pos).take_error();
  // records() moves *pos past what it reads, so the answer section must be parsed before the
  // authority section.
  auto answers = records(r, *pos, r.u16(6));
  if (!answers) return std::move(answers).take_error();
  auto authority = records(r, *pos, r.u16(8));
  if (!authority) return std::move(authority).take_error();

  // The starting value for taking minimums: each CNAME or address record used lowers it.
  std::uint32_t ttl = std::numeric_limits<std::uint32_t>::max();
  auto owner = follow_cnames(r, *answers, std::string(wire), ttl);
  if (!owner) return std::move(owner).take_error();

  Answer out;
  out.address_size = type == RecordType::aaaa ? 16 : 4;
  if (auto got = collect_addresses(msg, *answers, *owner, type, out, ttl); !got) {
    return std::move(got).take_error();
  }
  if (*rcode == 0 && !out.addresses.empty()) {
    out.ttl = ttl;
    return out;
  }

  // An NXDOMAIN reply counts as negative even if it carried addresses, so those collected are
  // dropped.
  out.addresses.clear();
  out.kind = *rcode == 3 ? Answer::Kind::no_such_name : Answer::Kind::no_data;
  auto negative = negative_ttl(r, *authority);
  if (!negative) return std::move(negative).take_error();
  // A CNAME on the way limits a negative answer too: a chain TTL of 60 and an SOA value of 300
  // give 60. Without an SOA the TTL stays unset.
  if (*negative) out.ttl = std::min(ttl, **negative);
  return out;
}

std::ostream& operator<<(std::ostream& os, const Answer& a) {
  static constexpr char hex[] = "0123456789abcdef";
  switch (a.kind) {
    case Answer::Kind::addresses:
      os << "addresses";
      break;
    case Answer::Kind::no_data:
      os << "no data";
      break;
    case Answer::Kind::no_such_name:
      os << "no such name";
      break;
  }
  const char* sep = " ";
  for (const auto& addr : a.addresses) {
    os << sep;
    sep = ",";
    if (a.address_size == 4) {
      os << int{addr[0]} << '.' << int{addr[1]} << '.' << int{addr[2]} << '.' << int{addr[3]};
      continue;
    }
    // Prints all eight groups and never shortens a run of zeros to "::".
    for (int i = 0; i < 16; i += 2) {
      unsigned group = (unsigned{addr[i]} << 8) | addr[i + 1];
      std::string digits;
      // The body runs at least once, so a zero group prints as "0".
      do {
        digits.insert(digits.begin(), hex[group & 15]);
        group >>= 4;
      } while (group);
      os << (i ? ":" : "") << digits;
    }
  }
  os << " ttl ";
  if (a.ttl)
    os << *a.ttl;
  else
    os << '-';
  return os;
}

}  // namespace halvane::dns
