#include "app/run.hpp"

int main() { halvane::app::run(); }
