#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace halvane::hello {

// Where and how the first flight is cut. Serialised as "sni-middle",
// "sni-start", "fixed", "tls-record", "oob", "disorder", "auto".
// "tls-record" also re-frames the first TLS record as two records, cut where
// "sni-middle" cuts, so that an inspector that reassembles the TCP stream still
// finds no whole server name in the first record. "oob" and "disorder" cut
// where "sni-middle" cuts: "oob" sends one urgent byte between the pieces,
// "disorder" sends the first piece with a hop limit of 1. "decoy" first
// sends a copy that names a harmless server, made to die before the server,
// then the real bytes in the same sequence range: it dies by its hop limit
// ("decoyTtl") or, at the server, by an MD5 signature the server does not
// expect. "decoy-md5" uses only the signature (for an inspector farther than
// the hop limit), "decoy-ttl" only the hop limit (for paths that drop signed
// segments). "auto" tries the others in turn per site (see sites::search_order).
enum class SplitStrategy : std::uint8_t {
  sni_middle = 0,
  sni_start = 1,
  fixed = 2,
  tls_record = 3,
  oob = 4,
  disorder = 5,
  automatic = 6,
  decoy = 7,
  decoy_md5 = 8,
  decoy_ttl = 9,
};

inline bool is_decoy(SplitStrategy s) {
  return s == SplitStrategy::decoy || s == SplitStrategy::decoy_md5 || s == SplitStrategy::decoy_ttl;
}

std::string_view to_string(SplitStrategy s);
std::optional<SplitStrategy> parse_strategy(std::string_view text);

// Every accepted text, in the order error texts and the docs list them.
std::span<const std::string_view> strategy_names();

}  // namespace halvane::hello
