#include "converter_file.h"

#include <QFile>

// The resource compiler's initialiser lives outside any namespace; calling it also keeps the
// linker from dropping the converter's bytes.
static void InitConverterResource() {
  Q_INIT_RESOURCE(kestrova_converter);
}

namespace kestrova {

// The converter program built with Kestrova, stored inside the window's program.
QByteArray ConverterProgramBytes() {
  InitConverterResource();
  QFile resource(QStringLiteral(":/CUSTOM/101"));
  if (!resource.open(QIODevice::ReadOnly)) {
    return {};
  }
  return resource.readAll();
}

}  // namespace kestrova
