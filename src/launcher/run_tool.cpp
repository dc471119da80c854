// halvane-run: `halvane run` without the window's libraries. The app's
// executable hands its `run` over to this one, so each covered program's
// launcher stays small: loading GTK and WebKit alone would cost it tens of MiB.
#include "launcher/run_main.hpp"

int main(int argc, char** argv) { return halvane::launcher::run_main(argc - 1, argv + 1); }
