#include "converter_file.h"

#include <QFile>

#include <unistd.h>

#include <climits>

namespace kestrova {

// The command line carries no converter of its own: --via-jpeg uses the kestrova-jpeg installed
// in the same folder as the running program.
QByteArray ConverterProgramBytes() {
  char program[PATH_MAX];
  const ssize_t length = ::readlink("/proc/self/exe", program, sizeof program - 1);
  if (length <= 0) {
    return {};
  }
  const QByteArray path(program, length);
  QFile converter(QFile::decodeName(path.left(path.lastIndexOf('/') + 1) + kConverterFileName));
  if (!converter.open(QIODevice::ReadOnly)) {
    return {};
  }
  return converter.readAll();
}

}  // namespace kestrova
