#pragma once

namespace kestrova {

// The one seam through which long operations let a window process its pending events, so it
// repaints and accepts input while they work on the one user-interface thread. Nothing happens
// until a window installs its pump: the engine called from a test or a command line runs without
// an event loop.
using EventPump = void (*)();
void InstallEventPump(EventPump pump);

// Runs the installed pump, if any.
void ProcessPendingEvents();

}  // namespace kestrova
