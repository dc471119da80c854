// find_sni / split_offset over arbitrary bytes: ASan catches any read outside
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

  for (auto strategy : {SplitStrategy::sni_middle, SplitStrategy::sni_start, SplitStrategy::fixed}) {
    const auto k = halvane::hello::split_offset(in, strategy);
    if (k && (*k == 0 || *k >= size)) std::abort();
    if (!k && size >= 3 && strategy == SplitStrategy::fixed) std::abort();
    if (sni && strategy == SplitStrategy::sni_start && k && *k != sni->offset) std::abort();
  }
  return 0;
}
