#pragma once

#include <string>

namespace kestrova {

// Makes SIGINT and SIGTERM ask the run to stop instead of ending the process at once, so it can
// stop at the next row, remove its partial files and say what was done. The child processes a
// run forks keep the same handling.
void StopOnInterrupt();

// The signal that asked the run to stop; 0 while none has.
int StopSignal();

// "Ctrl-C (SIGINT)" or "SIGTERM", for the message that tells why a run stopped.
std::string StopSignalName(int signal);

}  // namespace kestrova
