/*
 * Finds a folder for the run's temporary files and reports either its path or a message saying why
 * there is none. TemporaryFolder takes a non-empty TEMP variable as it is. Otherwise it passes the
 * cache location plus "/kestrova" to PrivateFolder, which creates that folder and accepts it only
 * when lstat shows a real folder owned by the effective user with no group or other permission
 * bits.
 */
#include "temporary_folder.h"

#include "file_utils.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

namespace kestrova {

TemporaryFolderResult PrivateFolder(const QString& path) {
  if (path.isEmpty()) {
    return {{}, QStringLiteral("No folder for temporary files could be found.")};
  }
  const QByteArray native = QFile::encodeName(path);
  // The parent may be missing on a fresh account (no cache folder yet); it is the user's own.
  const QString parent = QFileInfo(path).absolutePath();
  if (!QDir().mkpath(parent)) {
    return {{}, QStringLiteral("The folder %1 could not be created.").arg(parent)};
  }
  // An existing folder (EEXIST) is not an error here; it goes through the same checks as a new
  // one. The umask can only remove bits from 0700, never add any.
  if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) {
    // errno is copied before ErrnoText and the string building run, since later calls may
    // overwrite it.
    const int error_number = errno;
    return {{},
            QStringLiteral("The folder %1 could not be created: %2.")
                .arg(path, ErrnoText(error_number))};
  }
  // lstat, not stat: a link planted at this place must not lead us into a folder someone else
  // chose.
  struct stat info {};
  if (::lstat(native.constData(), &info) != 0) {
    const int error_number = errno;
    return {{},
            QStringLiteral("The folder %1 cannot be read: %2.").arg(path, ErrnoText(error_number))};
  }
  if (S_ISLNK(info.st_mode)) {
    return {{}, QStringLiteral("%1 is a symbolic link, not a private folder.").arg(path)};
  }
  if (!S_ISDIR(info.st_mode)) {
    return {{}, QStringLiteral("%1 is not a folder.").arg(path)};
  }
  if (info.st_uid != ::geteuid()) {
    return {{}, QStringLiteral("The folder %1 belongs to another user.").arg(path)};
  }
  // 077 are the group and other bits: a folder with mode 0755 gives 055 and is refused, while 0700
  // gives 0 and passes.
  if ((info.st_mode & 077) != 0) {
    return {{}, QStringLiteral("The folder %1 is open to other users.").arg(path)};
  }
  return {path, {}};
}

TemporaryFolderResult TemporaryFolder() {
  const QString temp = qEnvironmentVariable("TEMP");
  if (!temp.isEmpty()) {
    return {temp, {}};
  }
  const QString cache = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
  if (cache.isEmpty()) {
    return {{}, QStringLiteral("No folder for temporary files could be found.")};
  }
  return PrivateFolder(cache + QStringLiteral("/kestrova"));
}

}  // namespace kestrova
