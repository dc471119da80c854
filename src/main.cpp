#include "app/run.hpp"
#include "bypass/system_proxy/guard_process.hpp"

int main(int argc, char** argv) {
  // First: this executable is also the desktop proxy's guard process.
  if (auto status = halvane::system_proxy::guard_process_main()) return *status;
  halvane::app::run(argc, argv);
}
