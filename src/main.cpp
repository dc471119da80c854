#include <string_view>

#include "app/run.hpp"
#include "launcher/run_main.hpp"

int main(int argc, char** argv) {
  // `halvane run …` covers one program and starts no window.
  if (argc > 1 && std::string_view(argv[1]) == "run") return halvane::launcher::run_main(argc - 2, argv + 2);
  halvane::app::run(argc, argv);
}
