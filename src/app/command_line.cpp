/*
 * Turns start-up arguments into absolute paths, skipping the program name at index 0.
 */
#include "command_line.h"

#include <QDir>
#include <QUrl>

namespace kestrova {

QStringList PathsFromArguments(const QStringList& arguments, const QString& working_folder) {
  QStringList paths;
  for (qsizetype i = 1; i < arguments.size(); ++i) {
    QString path = arguments[i];
    if (path.startsWith(QLatin1String("file:"))) {
      // A file address without a local path yields an empty string, which is skipped below.
      path = QUrl(path).toLocalFile();
    }
    if (path.isEmpty()) {
      continue;
    }
    if (QDir::isRelativePath(path)) {
      path = QDir::cleanPath(QDir(working_folder).filePath(path));
    }
    paths.append(path);
  }
  return paths;
}

}  // namespace kestrova
