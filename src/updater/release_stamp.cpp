/*
 * Reads the product, version and platform out of a signature's trusted comment and holds them
 * against what is being offered. check_release_stamp parses first, then tests each value with a
 * message of its own. The comment carries weight only once its global signature has been verified,
 * which is not done here.
 */
#include "updater/release_stamp.hpp"

#include <array>

namespace halvane::updater {
namespace {

// The order is both the order required in the comment and that of ReleaseStamp's members, which
// are filled by index.
constexpr std::array<std::string_view, 3> keys = {"product:", "version:", "platform:"};

std::string form_error(std::string_view comment) {
  return "the update signature's trusted comment is not of the form "
         "`product:NAME version:VERSION platform:PLATFORM`: " +
         std::string(comment);
}

}  // namespace

result<ReleaseStamp> parse_release_stamp(std::string_view comment) {
  std::array<std::string, 3> values;
  std::string_view rest = comment;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    auto end = rest.find(' ');
    std::string_view field = rest.substr(0, end);
    // Refuses a wrong key and an empty value alike. A doubled space gives an empty field and fails
    // here too.
    if (!field.starts_with(keys[i]) || field.size() == keys[i].size()) return fail(form_error(comment));
    values[i] = std::string(field.substr(keys[i].size()));
    if (i + 1 < keys.size()) {
      if (end == std::string_view::npos) return fail(form_error(comment));
      rest.remove_prefix(end + 1);
    } else if (end != std::string_view::npos) {
      // A space after the platform means extra text, so nothing can follow the last field.
      return fail(form_error(comment));
    }
  }
  // check_release_stamp dereferences a second parse of this string without testing it, and relies
  // on this check.
  if (!parse_version(values[1])) return fail(form_error(comment));
  return ReleaseStamp{std::move(values[0]), std::move(values[1]), std::move(values[2])};
}

result<void> check_release_stamp(std::string_view comment, std::string_view offered, const Version& current,
                                 std::string_view target) {
  auto stamp = parse_release_stamp(comment);
  if (!stamp) return std::move(stamp).take_error();
  if (stamp->product != release_product) {
    return fail("the update package is signed for product " + stamp->product + ", not for " +
                std::string(release_product));
  }
  // Compared as text, so 1.2.3+a does not match an offered 1.2.3 although the two rank equal.
  if (stamp->version != offered) {
    return fail("the update package is signed for version " + stamp->version + ", not for the offered version " +
                std::string(offered));
  }
  if (!(*parse_version(stamp->version) > current)) {
    return fail("the update package is signed for version " + stamp->version +
                ", which is not newer than the running version " + to_string(current));
  }
  if (stamp->platform != target) {
    return fail("the update package is signed for platform " + stamp->platform + ", not for this platform " +
                std::string(target));
  }
  return success();
}

}  // namespace halvane::updater
