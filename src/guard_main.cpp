// The desktop proxy's guard process as a program of its own, shipped beside
// the app: a guard started from it holds none of the window's libraries.
#include "bypass/system_proxy/guard_process.hpp"

int main() {
  if (auto status = halvane::system_proxy::guard_process_main()) return *status;
  return 2;  // only the engine starts it, as a guard
}
