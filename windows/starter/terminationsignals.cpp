// A Windows console program has no termination handler here: the starter
// stops through a client's Quit command or its own quit rules, and closing the
// console ends the process as the system does.

#include "starter/terminationsignals.h"

void BlockTerminationSignals() {}

void WatchTerminationSignals(std::function<void()>, std::function<void()>) {}
