// A desktop entry's Exec line as the words `halvane run` starts: quoting as
// the desktop-entry rules read it, field codes dropped, %% kept as %.
#include <gtest/gtest.h>

#include "app/desktop_exec.hpp"

namespace {

using halvane::app::exec_arguments;

std::string describe(const halvane::result<std::vector<std::string>>& r) {
  if (!r) return "error: " + r.error_text();
  std::string s;
  for (const auto& w : *r) s += (s.empty() ? "" : " ") + std::string("[") + w + "]";
  return s;
}

TEST(desktop_exec, field_codes_and_quoting) {
  const std::pair<std::string, std::string> cases[] = {
      {"firefox-esr %u", "[firefox-esr]"},
      {"\"/opt/My App/app\" --new-window %F", "[/opt/My App/app] [--new-window]"},
      {"app %f %U %i %c %k", "[app]"},
      {"app %d %D %n %N %v %m", "[app]"},
      {"printf 100%% done", "[printf] [100%] [done]"},
      {"app --name=%c", "[app] [--name=]"},
      {"sh -c \"echo 'a b' \\\"q\\\"\"", "[sh] [-c] [echo 'a b' \"q\"]"},
      {"env GDK_BACKEND=x11 gimp-2.10 %U", "[env] [GDK_BACKEND=x11] [gimp-2.10]"},
      // GLib's own words follow the colon.
      {"'unterminated", "error: cannot read the Exec line `'unterminated`: "},
      {"%U", "error: the Exec line `%U` names no program"},
      {"", "error: cannot read the Exec line ``: "},
  };
  for (const auto& [exec, want] : cases) {
    const auto got = describe(exec_arguments(exec));
    if (want.ends_with(": "))
      EXPECT_TRUE(got.starts_with(want) && got.size() > want.size()) << got;
    else
      EXPECT_EQ(got, want) << exec;
  }
}

}  // namespace
