#include "bypass/system_proxy/settings.hpp"

#include <sys/stat.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>

#include "bypass/system_proxy/child.hpp"

namespace halvane::system_proxy {

namespace {

constexpr std::string_view whitespace = " \t\n\v\f\r";

std::string_view trim(std::string_view s) {
  auto first = s.find_first_not_of(whitespace);
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(whitespace);
  return s.substr(first, last - first + 1);
}

}  // namespace

std::string strip_printed(std::string_view text) {
  auto s = trim(text);
  auto first = s.find_first_not_of('\'');
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of('\'');
  return std::string(s.substr(first, last - first + 1));
}

std::optional<std::int64_t> parse_port(std::string_view text) {
  std::string digits;
  std::string_view rest = text;
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
    if (rest[0] == '-') digits = "-";
    rest.remove_prefix(1);
  }
  if (rest.empty()) return std::nullopt;
  for (char c : rest)
    if (c < '0' || c > '9') return std::nullopt;
  digits += rest;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

result<std::string> gsettings_get(std::string_view schema, std::string_view key) {
  const std::string step = "gsettings get " + std::string(schema) + " " + std::string(key);
  auto run = run_captured({"gsettings", "get", std::string(schema), std::string(key)});
  if (!run) return fail(step + ": " + run.error_text());
  if (!run->success) return fail(step + " failed: " + std::string(trim(run->err)));
  return strip_printed(run->out);
}

result<void> gsettings_set(std::string_view schema, std::string_view key, std::string_view value) {
  const std::string step = "gsettings set " + std::string(schema) + " " + std::string(key);
  auto run = run_captured({"gsettings", "set", std::string(schema), std::string(key), std::string(value)});
  if (!run) return fail(step + ": " + run.error_text());
  if (!run->success) return fail(step + " " + std::string(value) + " failed: " + std::string(trim(run->err)));
  return success();
}

bool supported() {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string_view rest = path;
  for (;;) {
    auto colon = rest.find(':');
    auto candidate = std::filesystem::path(rest.substr(0, colon)) / "gsettings";
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

result<SavedProxy> read_current() {
  auto mode = gsettings_get(proxy_schema, "mode");
  if (!mode) return std::move(mode).take_error();
  auto host = gsettings_get(socks_schema, "host");
  if (!host) return std::move(host).take_error();
  auto port = gsettings_get(socks_schema, "port");
  if (!port) return std::move(port).take_error();
  return SavedProxy{std::move(*mode), std::move(*host), parse_port(*port).value_or(0)};
}

result<SavedProxy> apply(std::uint16_t port) {
  if (!supported()) return fail("gsettings was not found — set the proxy manually.");
  auto saved = read_current();
  if (!saved) return saved;
  save_state(*saved);
  // Mode last: the desktop turns to manual only once host and port point at us.
  if (auto r = gsettings_set(socks_schema, "host", "127.0.0.1"); !r)
    return std::move(r).take_error();
  if (auto r = gsettings_set(socks_schema, "port", std::to_string(port)); !r)
    return std::move(r).take_error();
  if (auto r = gsettings_set(proxy_schema, "mode", "manual"); !r)
    return std::move(r).take_error();
  return saved;
}

result<void> restore(const SavedProxy& saved) {
  // Mode first, so a saved "none" turns the proxy off before host and port change back.
  auto r1 = gsettings_set(proxy_schema, "mode", saved.mode);
  auto r2 = gsettings_set(socks_schema, "host", saved.socks_host);
  auto r3 = gsettings_set(socks_schema, "port", std::to_string(saved.socks_port));
  remove_state();
  for (auto* r : {&r1, &r2, &r3})
    if (!*r) return std::move(*r).take_error();
  return success();
}

}  // namespace halvane::system_proxy
