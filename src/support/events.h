#pragma once

namespace kestrova {

// Lets the window process its pending events, so it repaints and accepts input while a long
// operation works on the one user-interface thread.
void ProcessPendingEvents();

// Closing the window while a long operation works asks it to stop at its next step, so the
// program ends at once without leaving a half-written file behind.
void RequestShutdown();
bool ShutdownRequested();

}  // namespace kestrova
