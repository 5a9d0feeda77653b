/*
 * Fills the temporary folder from relative paths, creating any missing parent folders first, and
 * gives back each entry's full path.
 */
#include "sandbox_dir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace kestrova::testing {

void SandboxDir::Add(const QStringList& entries) {
  for (const QString& entry : entries) {
    if (entry.endsWith(u'/')) {
      AddFolder(entry);
    } else {
      AddFile(entry);
    }
  }
}

QString SandboxDir::AddFile(const QString& relative, const QByteArray& bytes) {
  const QString full = dir_.filePath(relative);
  QDir().mkpath(QFileInfo(full).absolutePath());
  QFile file(full);
  // A file that cannot be opened gets no bytes, but its path is returned all the same.
  if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
    file.write(bytes);
  }
  return full;
}

QString SandboxDir::AddFolder(const QString& relative) {
  const QString full = dir_.filePath(relative);
  QDir().mkpath(full);
  return full;
}

}  // namespace kestrova::testing
