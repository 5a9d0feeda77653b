#include "interrupt.h"

#include <csignal>

namespace kestrova {

namespace {

volatile std::sig_atomic_t stop_signal = 0;

void NoteStop(int signal) {
  if (stop_signal == 0) {
    stop_signal = signal;
  }
}

}  // namespace

void StopOnInterrupt() {
  struct sigaction action {};
  action.sa_handler = NoteStop;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a wait for the children ends, so the run notices at once.
  action.sa_flags = 0;
  for (const int signal : {SIGINT, SIGTERM}) {
    ::sigaction(signal, &action, nullptr);
  }
}

int StopSignal() {
  return stop_signal;
}

std::string StopSignalName(int signal) {
  return signal == SIGINT ? "Ctrl-C (SIGINT)" : signal == SIGTERM ? "SIGTERM" : "a signal";
}

}  // namespace kestrova
