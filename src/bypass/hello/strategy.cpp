#include "bypass/hello/strategy.hpp"

namespace halvane::hello {

std::string_view to_string(SplitStrategy s) {
  switch (s) {
    case SplitStrategy::sni_middle:
      return "sni-middle";
    case SplitStrategy::sni_start:
      return "sni-start";
    case SplitStrategy::fixed:
      return "fixed";
    case SplitStrategy::tls_record:
      return "tls-record";
  }
  return "sni-middle";
}

std::optional<SplitStrategy> parse_strategy(std::string_view text) {
  if (text == "sni-middle") return SplitStrategy::sni_middle;
  if (text == "sni-start") return SplitStrategy::sni_start;
  if (text == "fixed") return SplitStrategy::fixed;
  if (text == "tls-record") return SplitStrategy::tls_record;
  return std::nullopt;
}

}  // namespace halvane::hello
