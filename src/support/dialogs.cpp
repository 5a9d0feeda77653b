#include "dialogs.h"

#include "failure.h"

#include <QFileInfo>

namespace kestrova {

QString JoinOpenFilesResult(const QStringList& chosen_paths) {
  QString result;
  if (chosen_paths.size() == 1) {
    result = chosen_paths.front();
  } else if (chosen_paths.size() > 1) {
    result = QFileInfo(chosen_paths.front()).absolutePath();
    for (const QString& path : chosen_paths) {
      result += QChar(u'\0') + QFileInfo(path).fileName();
    }
  }
  if (result.size() > kOpenFilesResultLimit) {
    Raise(failure_code::kDialogBufferTooSmall, QStringLiteral("Buffer too small"));
  }
  return result;
}

}  // namespace kestrova
