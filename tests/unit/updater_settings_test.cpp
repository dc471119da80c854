/*
 * Checks that the compiled-in settings pass the updater's own URL, key and version parsers, and
 * pins which URL forms parse_https_url and resolve_location accept and how they normalise them.
 */
#include <gtest/gtest.h>

#include "updater/minisign.hpp"
#include "updater/semver.hpp"
#include "updater/updater.hpp"
#include "updater/url.hpp"

namespace halvane::updater {
namespace {

TEST(compiled_settings, are_usable) {
  Settings s = compiled_settings();
  auto url = parse_https_url(s.endpoint);
  // Stops the test on failure, since the next line dereferences url.
  ASSERT_TRUE(url.ok()) << url.error_text();
  EXPECT_TRUE(url->target.ends_with("/updates/latest.json")) << s.endpoint;
  auto key = parse_public_key(s.public_key);
  EXPECT_TRUE(key.ok()) << key.error_text();
  EXPECT_EQ(s.public_key.size(), 152u);
  EXPECT_EQ(s.current_version, "0.1.0");
  EXPECT_TRUE(parse_version(s.current_version).ok());
  EXPECT_EQ(s.target, "linux-x86_64");
  // …/tests/unit_updater_settings_test belongs to the tree two levels up.
  EXPECT_EQ(s.install_root, std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path());
}

TEST(https_url, forms) {
  // Accepted rows show the normal form: a missing port becomes 443, a missing path becomes /, so
  // h?q gives /?q, and the fragment is dropped. Ports 0 and 70000 fall outside 1 to 65535 and are
  // refused, as is an empty port.
  const std::pair<const char*, std::string> cases[] = {
      {"https://example.org/updates/latest.json", "example.org:443 /updates/latest.json"},
      {"HTTPS://example.org", "example.org:443 /"},
      {"https://127.0.0.1:8443/a?b=c#frag", "127.0.0.1:8443 /a?b=c"},
      {"https://[::1]:9/x", "[::1]:9 /x"},
      {"https://h?q", "h:443 /?q"},
      {"http://example.org/", "error: not an https URL: http://example.org/"},
      {"https://user@example.org/", "error: not an https URL: https://user@example.org/"},
      {"https://example.org:0/", "error: not an https URL: https://example.org:0/"},
      {"https://example.org:70000/", "error: not an https URL: https://example.org:70000/"},
      {"https://example.org:/", "error: not an https URL: https://example.org:/"},
      {"https:///path", "error: not an https URL: https:///path"},
      {"https://a b/", "error: not an https URL: https://a b/"},
      {"https://h/a b", "error: not an https URL: https://h/a b"},
  };
  for (auto& [text, want] : cases) {
    auto u = parse_https_url(text);
    EXPECT_EQ(u ? u->authority() + " " + u->target : "error: " + u.error_text(), want) << text;
  }
  auto base = *parse_https_url("https://h:1/a/b");
  // A location with one leading slash keeps the host and port of the base. A full URL replaces
  // them, and text() leaves out the default port that authority() prints.
  EXPECT_EQ(resolve_location(base, "/c#x")->text(), "https://h:1/c");
  EXPECT_EQ(resolve_location(base, "https://cdn/p")->text(), "https://cdn/p");
  // Two leading slashes would name a new host, so this must not pass as a path on h:1.
  EXPECT_FALSE(resolve_location(base, "//cdn/p").ok());
}

}  // namespace
}  // namespace halvane::updater
