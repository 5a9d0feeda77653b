#pragma once

namespace kestrova {

// Lets the window process its pending events, so it repaints and accepts input while a long
// operation works on the one user-interface thread.
void ProcessPendingEvents();

}  // namespace kestrova
