#pragma once

#include <functional>
#include <string>

namespace kestrova {

// Runs job(i, out) for each i in [0, count) in a child process of its own, at most `jobs` at a
// time, so a picture that crashes its decoder takes down only its own child. What a child
// writes to `out` (a file descriptor) comes back line by line through on_line, on the calling
// thread; on_end tells how each child ended (a waitpid status). Children are started in index
// order.
//
// A child ends with its parent, however the parent ends (a SIGKILL included), and removes the
// files it was writing as it goes; an interrupt or SIGTERM ends it the same way. The kernel's
// word of a parent's death follows the thread that started the child, so call this from a
// thread that lasts as long as the run. In a child a write past the file size limit fails
// (EFBIG) instead of killing it.
void RunInChildren(int count, int jobs, const std::function<void(int index, int out)>& job,
                   const std::function<void(int index, const std::string& line)>& on_line,
                   const std::function<void(int index, int wait_status)>& on_end);

// Writes the whole line and a line break to the descriptor; false when it could not.
bool WriteLine(int out, const std::string& line);

// The wait status on_end gets for an input whose child never started because the run was asked
// to stop.
inline constexpr int kStoppedBeforeStart = -2;

// How a child ended, for a person: "" for a normal exit with code 0.
std::string ChildEndReason(int wait_status);

}  // namespace kestrova
