#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

namespace halvane::hello {

// Where the first flight is cut. Serialised as "sni-middle", "sni-start",
// "fixed", "tls-record". "tls-record" also re-frames the first TLS record as two
// records, cut where "sni-middle" cuts, so that an inspector that reassembles
// the TCP stream still finds no whole server name in the first record.
enum class SplitStrategy : std::uint8_t { sni_middle = 0, sni_start = 1, fixed = 2, tls_record = 3 };

std::string_view to_string(SplitStrategy s);
std::optional<SplitStrategy> parse_strategy(std::string_view text);

}  // namespace halvane::hello
