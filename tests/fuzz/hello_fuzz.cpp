// find_sni / split_offset / split_record over arbitrary bytes: ASan catches any read outside
// the input (the input is copied to a heap block of exactly its size), and the
// results must stay inside it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "bypass/hello/hello.hpp"

using halvane::hello::SplitStrategy;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto copy = std::make_unique<std::uint8_t[]>(size);
  if (size) std::memcpy(copy.get(), data, size);
  const std::span<const std::uint8_t> in(copy.get(), size);

  const auto sni = halvane::hello::find_sni(in);
  if (sni && (sni->offset > size || sni->length > size - sni->offset)) std::abort();

  for (auto strategy :
       {SplitStrategy::sni_middle, SplitStrategy::sni_start, SplitStrategy::fixed, SplitStrategy::tls_record}) {
    const auto k = halvane::hello::split_offset(in, strategy);
    if (k && (*k == 0 || *k >= size)) std::abort();
    if (!k && size >= 3 && strategy == SplitStrategy::fixed) std::abort();
    if (sni && strategy == SplitStrategy::sni_start && k && *k != sni->offset) std::abort();
  }
  const auto middle = halvane::hello::split_offset(in, SplitStrategy::sni_middle);
  if (halvane::hello::split_offset(in, SplitStrategy::tls_record) != middle) std::abort();

  // Two records that together carry exactly the first record's body, cut
  // where "sni-middle" cuts, with the original type and version.
  if (const auto r = halvane::hello::split_record(in)) {
    constexpr std::size_t h = halvane::hello::RecordSplit::header_size;
    auto length = [](const auto& hdr) { return (std::size_t{hdr[3]} << 8) | hdr[4]; };
    if (size < h || !sni || middle != r->cut) std::abort();
    const std::size_t record_end = h + ((std::size_t{in[3]} << 8) | in[4]);
    if (record_end > size || r->cut <= h || r->cut >= record_end) std::abort();
    if (length(r->head_header) != r->cut - h || length(r->tail_header) != record_end - r->cut) std::abort();
    for (std::size_t i = 0; i < 3; ++i) {
      if (r->head_header[i] != in[i] || r->tail_header[i] != in[i]) std::abort();
    }
  }
  return 0;
}
