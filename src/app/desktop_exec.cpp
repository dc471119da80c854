#include "app/desktop_exec.hpp"

#include <glib.h>

#include <memory>

namespace halvane::app {

result<std::vector<std::string>> exec_arguments(std::string_view exec) {
  const std::string line(exec);
  int argc = 0;
  char** argv = nullptr;
  GError* error = nullptr;
  if (!g_shell_parse_argv(line.c_str(), &argc, &argv, &error)) {
    std::string why = error ? error->message : "unreadable";
    g_clear_error(&error);
    return fail("cannot read the Exec line `" + line + "`: " + why);
  }
  std::unique_ptr<char*, decltype(&g_strfreev)> owned(argv, g_strfreev);
  std::vector<std::string> out;
  for (int i = 0; i < argc; ++i) {
    const std::string_view word = argv[i];
    std::string kept;
    bool had_code = false;
    for (std::size_t k = 0; k < word.size(); ++k) {
      if (word[k] != '%' || k + 1 == word.size()) {
        kept += word[k];
        continue;
      }
      const char code = word[++k];
      if (code == '%')
        kept += '%';
      else
        had_code = true;  // every other code stands for something this start has none of
    }
    // A field code that stood alone leaves nothing, not an empty argument.
    if (had_code && kept.empty()) continue;
    out.push_back(std::move(kept));
  }
  if (out.empty()) return fail("the Exec line `" + line + "` names no program");
  return out;
}

}  // namespace halvane::app
