/*
 * Holds one pump pointer, null until installed; installing null turns pumping off again.
 */
#include "events.h"

namespace kestrova {

namespace {

EventPump installed_pump = nullptr;

}  // namespace

void InstallEventPump(EventPump pump) {
  installed_pump = pump;
}

void ProcessPendingEvents() {
  if (installed_pump != nullptr) {
    installed_pump();
  }
}

}  // namespace kestrova
