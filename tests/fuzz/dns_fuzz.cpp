// Feeds arbitrary bytes to the DNS answer decoder as the reply to two fixed
// questions; the ID is taken from the input so the decoder gets past the header.
#include <cstddef>
#include <cstdint>
#include <span>

#include "bypass/dns/message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvane::dns;
  static const std::string name = *wire_name("www.example.com");
  const std::uint16_t id = size >= 2 ? static_cast<std::uint16_t>((data[0] << 8) | data[1]) : 0;
  std::span<const std::uint8_t> msg(data, size);
  for (RecordType type : {RecordType::a, RecordType::aaaa}) {
    auto r = decode_answer(msg, id, name, type);
    if (r && r->kind == Answer::Kind::addresses && r->addresses.empty()) __builtin_trap();
  }
  return 0;
}
