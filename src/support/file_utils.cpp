#include "file_utils.h"

#include "error_trap.h"
#include "failure.h"
#include "file_attributes.h"

#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include <vector>

namespace kestrova {

namespace {

// The bytes handed to the system for a path; empty for a text no file can have.
std::optional<QByteArray> NativePath(const QString& path) {
  if (path.isEmpty() || path.contains(QChar(0))) {
    return std::nullopt;
  }
  return QFile::encodeName(path);
}

// Closes on every path out of a copy or a write.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now and tells whether the last data reached the file system.
  bool Close() {
    const int fd = fd_;
    fd_ = -1;
    return close(fd) == 0;
  }

 private:
  int fd_;
};

}  // namespace

bool WriteAll(int fd, const char* data, qsizetype size) {
  while (size > 0) {
    const ssize_t written = write(fd, data, static_cast<size_t>(size));
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    data += written;
    size -= written;
  }
  return true;
}

OpenedFile OpenRegularFile(const std::string& path) {
  // Opening a FIFO for reading waits for a writer unless it is opened without blocking.
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (descriptor < 0) {
    return {-1, std::strerror(errno)};
  }
  struct stat status {};
  if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode) ||
      ::fcntl(descriptor, F_SETFL, ::fcntl(descriptor, F_GETFL) & ~O_NONBLOCK) != 0) {
    const int error = errno;
    ::close(descriptor);
    return {-1, S_ISREG(status.st_mode) ? std::strerror(error) : "not a regular file"};
  }
  return {descriptor, {}};
}

QString ErrnoText(int error_number) {
  return QString::fromLocal8Bit(std::strerror(error_number));
}

void RaiseFileSystemFailure(int error_number, int missing_code) {
  switch (error_number) {
    case ENOENT:
      if (missing_code == failure_code::kPathNotFound) {
        RaisePathNotFound();
      }
      RaiseFileNotFound();
    case ENOTDIR:
      RaisePathNotFound();
    case EACCES:
    case EPERM:
    case EROFS:
    case ETXTBSY:
      RaisePermissionDenied();
    case ENOSPC:
    case EDQUOT:
      Raise(61, QStringLiteral("Disk full"));
    case EMFILE:
    case ENFILE:
      Raise(67, QStringLiteral("Too many files"));
    case EIO:
      Raise(57, QStringLiteral("Device I/O error"));
    default:
      Raise(75, QStringLiteral("Path/File access error"));
  }
}

bool PathExists(const QString& path) {
  const auto native = NativePath(path);
  struct stat info {};
  return native && stat(native->constData(), &info) == 0;
}

QString FileNamePart(const QString& path) {
  return path.mid(path.lastIndexOf(u'/') + 1);
}

QString FolderPart(const QString& path) {
  return path.left(path.lastIndexOf(u'/') + 1);
}

std::optional<bool> IsFolder(const QString& path) {
  const std::optional<int> attributes = FileAttributes(path);
  if (!attributes) {
    return std::nullopt;
  }
  return (*attributes & file_attribute::kDirectory) != 0;
}

bool IsExistingFile(const QString& path) {
  const auto native = NativePath(path);
  if (!native) {
    return false;
  }
  // Opening with no access requested needs no permission on the file itself, only a path that
  // resolves: exactly what stat asks, without the open and close.
  struct stat info {};
  return stat(native->constData(), &info) == 0 && !S_ISDIR(info.st_mode);
}

bool CopyFileChecked(const QString& source, const QString& destination) {
  if (source.trimmed().isEmpty() || destination.trimmed().isEmpty()) {
    return false;
  }
  const QString clean_source = RemoveDoubleBackslashes(source);
  const QString clean_destination = RemoveDoubleBackslashes(destination);
  if (IsExistingFile(clean_source) && IsFolder(FolderPart(clean_destination)) == true) {
    return CopyFileQuiet(clean_source, clean_destination);
  }
  return false;
}

bool CopyFileQuiet(const QString& source, const QString& destination) {
  const auto native_source = NativePath(source);
  const auto native_destination = NativePath(destination);
  if (!native_source || !native_destination) {
    return false;
  }
  // Non-blocking, so a pipe or device in the list cannot hang the program; only regular files
  // are copied.
  FileDescriptor input(open(native_source->constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat source_info {};
  if (!input.valid() || fstat(input.get(), &source_info) != 0 || !S_ISREG(source_info.st_mode)) {
    return false;
  }
  struct stat destination_info {};
  if (stat(native_destination->constData(), &destination_info) == 0) {
    // Truncating the destination would destroy the source when both are one file.
    if (destination_info.st_dev == source_info.st_dev &&
        destination_info.st_ino == source_info.st_ino) {
      return false;
    }
    const std::optional<int> attributes = FileAttributes(destination);
    if (!attributes || (*attributes & file_attribute::kDirectory) != 0 ||
        (*attributes & file_attribute::kReadOnly) != 0) {
      return false;
    }
  }
  FileDescriptor output(
      open(native_destination->constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!output.valid()) {
    return false;
  }
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t got = read(input.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return false;
    }
    if (got == 0) {
      break;
    }
    if (!WriteAll(output.get(), buffer.data(), got)) {
      return false;
    }
  }
  return output.Close();
}

QString RemoveDoubleBackslashes(const QString& path) {
  QString result = path;
  return result.replace(QStringLiteral("//"), QStringLiteral("/"));
}

bool ListContainsText(const QStringList& rows, const QString& text) {
  return rows.contains(text, Qt::CaseSensitive);
}

}  // namespace kestrova
