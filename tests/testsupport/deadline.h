#pragma once

#include <functional>
#include <optional>

namespace kestrova::testing {

// Runs `body` in a child process of its own and gives its exit code (its return value, 0 to 255),
// or nothing when the child did not end within `seconds` or was killed by a signal; a child past
// its time is killed. A test of something that might hang fails this way instead of hanging.
// The child runs only `body`: no Qt event loop, no exit handlers.
std::optional<int> ExitCodeWithin(int seconds, const std::function<int()>& body);

// Waits up to `seconds` for the child `pid` of this process to end, reaping it, and gives its wait
// status; nothing when it still runs then (it is left running) or is no child of this process.
std::optional<int> WaitStatusWithin(int pid, int seconds);

}  // namespace kestrova::testing
