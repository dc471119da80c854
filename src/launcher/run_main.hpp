#pragma once
// `halvane run …`: the whole command, from its words to its exit status.
namespace halvane::launcher {

// `argc`/`argv`: the words after "run". Call it before anything else starts
// a thread; returns the exit status.
int run_main(int argc, char** argv);

}  // namespace halvane::launcher
