/*
 * Turns what the open-file dialog and a drop hand over into rows for the file list.
 */
#include "add_files.h"

#include "file_utils.h"
#include "folder_scan.h"

namespace kestrova {

QStringList PathsFromOpenFilesResult(const QString& result) {
  if (result.isEmpty()) {
    return {};
  }
  // The dialog gives one path, or the folder and then each name, split by NUL characters: "/d",
  // "a.png", "b.png" gives "/d/a.png" and "/d/b.png".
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

QStringList DroppedItemRows(const QString& path, std::stop_token stop,
                            const ScanFailureCallback& on_failure,
                            const ScanProgressCallback& progress) {
  if (IsFolder(path) == true) {
    QString folder = path;
    // Trailing slashes are dropped, leaving "/" itself as it is, because the scan joins its own
    // "/" to the folder.
    while (folder.size() > 1 && folder.endsWith(u'/')) {
      folder.chop(1);
    }
    return ScanTreeForFiles(folder, QStringLiteral("*.*"), stop, on_failure, progress);
  }
  if (!PathExists(path)) {
    return {};
  }
  return {path};
}

}  // namespace kestrova
