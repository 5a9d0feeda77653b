#include "dialogs.h"

#include "raised_error.h"

#include <QFileInfo>

namespace kestrova {

namespace {

// The deepest folder that holds every one of the paths ("/" at least), without a final "/"
// unless it is the root.
QString CommonFolder(const QStringList& paths) {
  QString common = QFileInfo(paths.front()).absolutePath();
  for (const QString& path : paths) {
    while (common != u'/' && !path.startsWith(common + u'/')) {
      common = QFileInfo(common).absolutePath();
    }
  }
  return common;
}

}  // namespace

QString JoinOpenFilesResult(const QStringList& chosen_paths) {
  QString result;
  if (chosen_paths.size() == 1) {
    result = chosen_paths.front();
  } else if (chosen_paths.size() > 1) {
    // Files from several folders share the deepest folder that holds them all, and each name
    // keeps the rest of its path, so every file is found again under its own folder.
    result = CommonFolder(chosen_paths);
    const qsizetype name_start = result == u'/' ? 1 : result.size() + 1;
    for (const QString& path : chosen_paths) {
      result += QChar(u'\0') + path.mid(name_start);
    }
  }
  if (result.size() > kOpenFilesResultLimit) {
    Raise(failure_code::kDialogBufferTooSmall, QStringLiteral("Buffer too small"));
  }
  return result;
}

}  // namespace kestrova
