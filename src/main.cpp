/*
 * Hands over to run; if that returns, the exit status is 0.
 */
#include "app/run.hpp"

int main(int argc, char** argv) { halvane::app::run(argc, argv); }
