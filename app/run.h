// One run of kestravon: an emulated PC with both sound boards, the driver's
// console program on it, and the outputs the options ask for.
#pragma once

#include "app/options.h"

#include <ostream>

namespace app {

// Runs the console program to its end: reads and checks the options, opens
// the outputs, plays, finishes the outputs. Problems the host can see go to
// `err` as one-line messages. Returns the exit status: 0 success, 1 failure,
// 128 + a signal that stopped the run. The requests that print and end
// (--help, --version, the listings) are answered before it (main.cpp) and
// are not looked at here.
int run(const Options& options, std::ostream& err);

} // namespace app
