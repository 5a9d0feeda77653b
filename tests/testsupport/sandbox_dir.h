#pragma once

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace kestrova::testing {

// A temporary folder filled from a list of relative paths: a path ending in "/" is a folder,
// anything else a file (with the given bytes, empty by default).
class SandboxDir {
 public:
  SandboxDir() = default;
  explicit SandboxDir(const QStringList& entries) { Add(entries); }

  bool isValid() const { return dir_.isValid(); }
  QString path() const { return dir_.path(); }
  QString Path(const QString& relative) const { return dir_.filePath(relative); }

  void Add(const QStringList& entries);
  QString AddFile(const QString& relative, const QByteArray& bytes = {});
  QString AddFolder(const QString& relative);

 private:
  QTemporaryDir dir_;
};

// Every file below `folder`, hidden ones too, relative to it, sorted.
inline QStringList FilesBelow(const QString& folder) {
  QStringList found;
  QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    found << QDir(folder).relativeFilePath(it.next());
  }
  found.sort();
  return found;
}

}  // namespace kestrova::testing
