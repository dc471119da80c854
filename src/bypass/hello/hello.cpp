#include "bypass/hello/hello.hpp"

#include <algorithm>

namespace halvane::hello {
namespace {

// Fallback cut when no host name is found: after the record's content type and
// the first version byte.
constexpr std::size_t fallback_cut = 2;

constexpr std::uint8_t handshake_record = 0x16;

std::size_t be16(std::span<const std::uint8_t> d, std::size_t at) { return (std::size_t{d[at]} << 8) | d[at + 1]; }

}  // namespace

std::ostream& operator<<(std::ostream& os, const SniSpan& s) {
  return os << "sni at " << s.offset << " length " << s.length;
}

std::ostream& operator<<(std::ostream& os, const RecordSplit& r) {
  auto header = [&os](const auto& h) { os << int{h[0]} << ' ' << int{h[1]} << '.' << int{h[2]} << ' ' << be16(h, 3); };
  os << "records [";
  header(r.head_header);
  os << "] [";
  header(r.tail_header);
  return os << "] cut at " << r.cut;
}

// Walks record → ClientHello → extensions → server_name list (RFC 8446 4.1.2,
// RFC 6066 3). `limit` is the end of the first record or of the bytes present,
// whichever comes first; every index is checked against it before it is read.
std::optional<SniSpan> find_sni(std::span<const std::uint8_t> data) {
  const std::size_t n = data.size();
  if (n <= 4 || data[0] != 0x16) return std::nullopt;
  const std::size_t limit = std::min(be16(data, 3) + 5, n);
  if (limit == 5) return std::nullopt;
  if (data[5] != 0x01) return std::nullopt;
  if (limit <= 43) return std::nullopt;

  const std::size_t s = data[43];  // session id length
  if (s + 45 >= limit) return std::nullopt;
  std::size_t p = 46 + s + be16(data, 44 + s);  // past the cipher suites
  if (p >= limit) return std::nullopt;
  p = p + 1 + data[p];  // past the compression methods
  if (p + 1 >= limit) return std::nullopt;
  const std::size_t end = std::min(p + 2 + be16(data, p), limit);
  p += 2;

  for (;;) {
    if (p + 4 > end) return std::nullopt;
    const std::size_t next = p + 4 + be16(data, p + 2);
    if (next > limit) return std::nullopt;
    if (data[p] != 0 || data[p + 1] != 0) {
      p = next;
      continue;
    }
    // server_name: only the first one is searched.
    if (p + 5 >= limit) return std::nullopt;
    const std::size_t list_end = std::min(p + 6 + be16(data, p + 4), next);
    std::size_t q = p + 6;
    for (;;) {
      if (q + 3 > list_end) return std::nullopt;
      if (q + 2 >= limit) return std::nullopt;
      const std::size_t h = be16(data, q + 1);
      if (q + 3 + h > limit) return std::nullopt;
      if (data[q] == 0) return SniSpan{q + 3, h};
      q += 3 + h;
    }
  }
}

std::optional<std::size_t> split_offset(std::span<const std::uint8_t> data, SplitStrategy strategy) {
  std::size_t k = fallback_cut;
  if (strategy != SplitStrategy::fixed) {
    if (auto sni = find_sni(data)) {
      k = sni->offset + (strategy == SplitStrategy::sni_start ? 0 : sni->length / 2);
    }
  }
  if (k == 0 || k >= data.size()) return std::nullopt;
  return k;
}

std::optional<RecordSplit> split_record(std::span<const std::uint8_t> data) {
  constexpr std::size_t h = RecordSplit::header_size;
  const std::size_t n = data.size();
  if (n < h || data[0] != handshake_record || data[1] != 3 || data[2] < 1 || data[2] > 4) return std::nullopt;
  const std::size_t record_end = h + be16(data, 3);
  if (record_end > n) return std::nullopt;
  const auto sni = find_sni(data);
  if (!sni) return std::nullopt;
  const std::size_t cut = sni->offset + sni->length / 2;
  if (cut <= h || cut >= record_end) return std::nullopt;

  auto header = [&](std::size_t length) {
    return std::array<std::uint8_t, h>{data[0], data[1], data[2], static_cast<std::uint8_t>(length >> 8),
                                       static_cast<std::uint8_t>(length)};
  };
  return RecordSplit{header(cut - h), header(record_end - cut), cut};
}

std::optional<std::size_t> first_record_end(std::span<const std::uint8_t> data) {
  if (data.size() < RecordSplit::header_size) return std::nullopt;
  return RecordSplit::header_size + ((std::size_t{data[3]} << 8) | data[4]);
}

std::string harmless_name(std::size_t length, std::string_view under) {
  if (!under.empty() && length == under.size()) return std::string(under);
  // Labels of letters, at most 63 bytes each, in front of a reserved name.
  auto labels = [](std::size_t n) {
    std::string out;
    while (n > 0) {
      const std::size_t take = std::min<std::size_t>(n == 64 ? 62 : n, 63);
      out.append(take, 'w');
      n -= take;
      if (n > 0) {
        out += '.';
        --n;
      }
    }
    return out;
  };
  if (!under.empty() && length >= under.size() + 2) return labels(length - under.size() - 1) + "." + std::string(under);
  constexpr std::string_view base = "example.com";
  if (length < base.size() + 2) return labels(length);
  return labels(length - base.size() - 1) + "." + std::string(base);
}

std::optional<std::vector<std::uint8_t>> make_decoy(std::span<const std::uint8_t> data, std::string_view name) {
  const auto sni = find_sni(data);
  if (!sni || sni->length == 0) return std::nullopt;
  const std::string fake = harmless_name(sni->length, name);
  std::vector<std::uint8_t> out(data.begin(), data.end());
  std::copy(fake.begin(), fake.end(), out.begin() + static_cast<std::ptrdiff_t>(sni->offset));
  return out;
}

}  // namespace halvane::hello
