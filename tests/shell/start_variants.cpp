// The real start-up with a context that differs from the compiled one, for
// the start-up failure tests: `start_variants no-icon|context-fails|context-throws`.
#include <stdexcept>
#include <string_view>

#include "app/run.hpp"

using namespace halvane;

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "no-icon")
    app::run_with([]() -> result<app::Context> {
      auto context = app::generate_context();
      if (context) context->default_icon.reset();
      return context;
    });
  if (mode == "context-fails")
    app::run_with([]() -> result<app::Context> { return fail("compiled window list is empty"); });
  if (mode == "context-throws")
    app::run_with([]() -> result<app::Context> { throw std::runtime_error("table index out of range"); });
  return 2;
}
