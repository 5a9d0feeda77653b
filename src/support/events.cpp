#include "events.h"

#include <QCoreApplication>

namespace kestrova {

namespace {

bool shutdown_requested = false;

}  // namespace

void ProcessPendingEvents() {
  if (QCoreApplication::instance() != nullptr) {
    QCoreApplication::processEvents();
  }
}

void RequestShutdown() {
  shutdown_requested = true;
}

bool ShutdownRequested() {
  return shutdown_requested;
}

}  // namespace kestrova
