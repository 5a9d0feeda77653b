#include "add_files.h"

#include "file_utils.h"

namespace kestrova {

QStringList PathsFromOpenFilesResult(const QString& result) {
  if (result.isEmpty()) {
    return {};
  }
  const QStringList parts = result.split(QChar(u'\0'));
  if (parts.size() == 1) {
    return parts;
  }
  QStringList paths;
  for (qsizetype i = 1; i < parts.size(); ++i) {
    paths.append(RemoveDoubleBackslashes(parts.front() + u'/' + parts[i]));
  }
  return paths;
}

}  // namespace kestrova
