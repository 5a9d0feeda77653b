#include "events.h"

#include <QCoreApplication>

namespace kestrova {

void ProcessPendingEvents() {
  if (QCoreApplication::instance() != nullptr) {
    QCoreApplication::processEvents();
  }
}

}  // namespace kestrova
