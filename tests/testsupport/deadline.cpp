/*
 * Runs work in a forked child and waits for it by polling waitpid without blocking every 5 ms
 * against a steady-clock deadline, retrying after EINTR.
 */
#include "deadline.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace kestrova::testing {

std::optional<int> ExitCodeWithin(int seconds, const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child < 0) {
    return std::nullopt;
  }
  // The child leaves through _exit, which skips this process's exit handlers; only the low byte of
  // the body's result survives, so a result of 256 comes back as 0.
  if (child == 0) {
    ::_exit(body() & 0xff);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int status = 0;
  for (;;) {
    const pid_t ended = ::waitpid(child, &status, WNOHANG);
    if (ended == child) {
      break;
    }
    if (ended < 0 && errno != EINTR) {
      return std::nullopt;
    }
    // An overdue child is killed, then reaped with a blocking wait so it does not stay behind as a
    // zombie.
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt;
}

std::optional<int> WaitStatusWithin(int pid, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  // With zero or fewer seconds the loop never runs and nothing is given, even for a child that has
  // already ended.
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    const pid_t ended = ::waitpid(pid, &status, WNOHANG);
    if (ended == pid) {
      return status;
    }
    if (ended < 0 && errno != EINTR) {
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::nullopt;
}

}  // namespace kestrova::testing
