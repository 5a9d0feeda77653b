#include "converter_file.h"

#include <QFile>

#include <unistd.h>

#include <climits>

namespace kestrova {

namespace {

// The folder of the running program, from the kernel's own link: neither PATH, the working
// folder nor anything else a caller can set decides which converter is run.
QByteArray ProgramFolder() {
  char program[PATH_MAX];
  const ssize_t length = ::readlink("/proc/self/exe", program, sizeof program - 1);
  if (length <= 0) {
    return {};
  }
  const QByteArray path(program, length);
  return path.left(path.lastIndexOf('/') + 1);
}

}  // namespace

// The command line carries no converter of its own: --via-jpeg uses the kestrova-jpeg beside
// the running program (the build tree) or, failing that, the one in the installation's folder
// for Kestrova's programs, found the same way from bin/ wherever the installation was put.
QByteArray ConverterProgramBytes() {
  const QByteArray folder = ProgramFolder();
  if (folder.isEmpty()) {
    return {};
  }
  for (const QByteArray& candidate : {folder, folder + KESTROVA_PROGRAM_DIR_FROM_BINDIR + '/'}) {
    QFile converter(QFile::decodeName(candidate + kConverterFileName));
    if (converter.open(QIODevice::ReadOnly)) {
      return converter.readAll();
    }
  }
  return {};
}

}  // namespace kestrova
