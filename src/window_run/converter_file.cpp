#include "converter_file.h"

#include "file_utils.h"

#include <QFile>
#include <QRandomGenerator>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

namespace kestrova {

namespace {

// Reads the file at `native` without following a link, and only when it is ours and closed to
// others; false for anything else.
bool ReadOwnFile(const QByteArray& native, QByteArray* contents) {
  const int fd = ::open(native.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  struct stat info {};
  bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
            (info.st_mode & 022) == 0;
  if (ok) {
    contents->resize(static_cast<qsizetype>(info.st_size));
    qsizetype done = 0;
    while (ok && done < contents->size()) {
      const ssize_t got =
          ::read(fd, contents->data() + done, static_cast<size_t>(contents->size() - done));
      if (got < 0 && errno == EINTR) {
        continue;
      }
      ok = got > 0;
      done += got > 0 ? got : 0;
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace

QString ConverterFilePath(const QString& temporary_folder) {
  return temporary_folder + QLatin1Char('/') + QLatin1String(kConverterFileName);
}

bool ConverterFileIsIntact(const QString& path, const QByteArray& bytes) {
  QByteArray contents;
  return !bytes.isEmpty() && ReadOwnFile(QFile::encodeName(path), &contents) && contents == bytes;
}

ConverterFileResult MakeConverterAvailable(const QString& temporary_folder,
                                           const QByteArray& bytes) {
  const QString path = ConverterFilePath(temporary_folder);
  if (bytes.isEmpty()) {
    return {path, QStringLiteral("The converter is missing from this program.")};
  }
  if (ConverterFileIsIntact(path, bytes)) {
    return {path, {}};
  }
  // Write the new file under a name of its own first, so the converter's name never points at a
  // half-written program and whatever stood there is replaced in one step.
  const QString part = QStringLiteral("%1/.%2.%3")
                           .arg(temporary_folder, QLatin1String(kConverterFileName))
                           .arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0'));
  const QByteArray native_part = QFile::encodeName(part);
  const int fd =
      ::open(native_part.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (fd < 0) {
    const int error_number = errno;
    return {path, QStringLiteral("The converter could not be written to %1: %2.")
                      .arg(temporary_folder, ErrnoText(error_number))};
  }
  // The mode given to open is narrowed by the umask; the converter must be runnable by us.
  bool ok = WriteAll(fd, bytes.constData(), bytes.size()) && ::fchmod(fd, 0700) == 0;
  int error_number = ok ? 0 : errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    error_number = errno;
  }
  if (ok && ::rename(native_part.constData(), QFile::encodeName(path).constData()) != 0) {
    ok = false;
    error_number = errno;
  }
  if (!ok) {
    ::unlink(native_part.constData());
    return {path, QStringLiteral("The converter could not be written to %1: %2.")
                      .arg(temporary_folder, ErrnoText(error_number))};
  }
  if (!ConverterFileIsIntact(path, bytes)) {
    return {path,
            QStringLiteral("The converter file %1 was changed while it was written.").arg(path)};
  }
  return {path, {}};
}

QStringList ConversionArguments(const QString& temporary_png) {
  return {QStringLiteral("-out"), QStringLiteral("jpeg"), temporary_png};
}

}  // namespace kestrova
