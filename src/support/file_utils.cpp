/*
 * Wraps the POSIX file calls the program uses. It provides an owning descriptor, opening and
 * reading that touch only regular files, complete writes, errno turned into text or a raised
 * failure, and path probes on Qt strings. Each probe passes its QString through NativePath, which
 * gives system-encoded bytes or refuses the text. OpenRegularFile checks the entry with stat
 * before opening and with fstat after, and both ReadRegularFile and CopyFileQuiet read through it.
 * Descriptors live in FileDescriptor, so an early return closes whatever was opened.
 */
#include "file_utils.h"

#include "file_attributes.h"
#include "raised_error.h"

#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrova {

namespace {

// The bytes handed to the system for a path; empty for a text no file can have.
std::optional<QByteArray> NativePath(const QString& path) {
  // A NUL would cut the C string short and name some other path, so such text gets no bytes at
  // all, like the empty text.
  if (path.isEmpty() || path.contains(QChar(0))) {
    return std::nullopt;
  }
  // encodeName gives the bytes in the local file name encoding, which is the form open and stat
  // take.
  return QFile::encodeName(path);
}

}  // namespace

// -1 marks no descriptor. That is the state after default construction, Release or Close, so
// nothing is closed twice.
FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) {
    close(fd_);
  }
}

// The self-check matters: without it, a move onto itself would close the descriptor and then keep
// its dead number.
FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) {
      close(fd_);
    }
    fd_ = other.Release();
  }
  return *this;
}

int FileDescriptor::Release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

// Release runs first, so the object is empty whatever close answers. On an object that holds no
// descriptor, close(-1) fails and the answer is false.
bool FileDescriptor::Close() {
  return close(Release()) == 0;
}

OpenedFile OpenRegularFile(const std::string& path, FollowLinks links) {
  const bool follow = links == FollowLinks::kYes;
  // A look first, so a device is not even opened (opening some has effects of its own)...
  struct stat info {};
  // lstat looks at a link itself, which is never S_ISREG, so with kNo a link is refused here
  // before any open.
  const int looked = follow ? stat(path.c_str(), &info) : lstat(path.c_str(), &info);
  if (looked != 0) {
    return {{}, std::strerror(errno)};
  }
  if (!S_ISREG(info.st_mode)) {
    return {{}, kNotRegularFile};
  }
  // ... and the open does not wait for a FIFO's writer should one be swapped in meanwhile; what
  // was opened is checked again.
  FileDescriptor file(
      open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow ? 0 : O_NOFOLLOW)));
  if (!file.valid()) {
    // errno is saved at once, before a later call can overwrite it.
    const int error_number = errno;
    // ELOOP: the link refused by O_NOFOLLOW; ENXIO: a socket.
    if (error_number == ELOOP || error_number == ENXIO) {
      return {{}, kNotRegularFile};
    }
    return {{}, std::strerror(error_number)};
  }
  // fstat looks at what was really opened, so an entry swapped in between the stat and the open is
  // still caught.
  if (fstat(file.get(), &info) != 0) {
    return {{}, std::strerror(errno)};
  }
  if (!S_ISREG(info.st_mode)) {
    return {{}, kNotRegularFile};
  }
  // O_NONBLOCK was only needed for the open; it is cleared so later reads wait for data as usual.
  // On any failure from here, the descriptor closes as file leaves scope.
  const int flags = fcntl(file.get(), F_GETFL);
  if (flags < 0 || fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return {{}, std::strerror(errno)};
  }
  // The size is the one fstat saw at the open; later changes to the file do not show in it.
  return {std::move(file), {}, static_cast<std::size_t>(info.st_size)};
}

FileContents ReadRegularFile(const std::string& path, std::size_t max_size, FollowLinks links) {
  OpenedFile opened = OpenRegularFile(path, links);
  if (!opened.file.valid()) {
    return {{}, opened.error};
  }
  const std::string too_large = "larger than " + std::to_string(max_size) + " bytes";
  if (opened.size > max_size) {
    return {{}, too_large};
  }
  FileContents contents;
  // The buffer starts at the size seen at the open, so an unchanged file fills it in one read.
  // Only then does it grow, to see the end or any growth.
  contents.bytes.resize(opened.size);
  std::size_t have = 0;
  for (;;) {
    // One byte more than allowed tells a file that grew past the limit.
    if (contents.bytes.size() - have == 0) {
      // The buffer doubles, to 4096 bytes at least, and is capped at max_size + 1. Example:
      // max_size 10000 and a 3000-byte file. The buffer is 3000 and gets filled, then is resized
      // to min(10001, 6000) = 6000. The next read gives 0, and the result is trimmed back to 3000.
      // An empty file starts at min(max_size + 1, 4096).
      contents.bytes.resize(std::min(max_size + 1, std::max<std::size_t>(4096, have * 2)));
    }
    const ssize_t got =
        read(opened.file.get(), contents.bytes.data() + have, contents.bytes.size() - have);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return {{}, std::strerror(errno)};
    }
    if (got == 0) {
      break;
    }
    have += static_cast<std::size_t>(got);
    // With the buffer capped at max_size + 1, have can pass max_size by one byte at most, which is
    // enough to tell.
    if (have > max_size) {
      return {{}, too_large};
    }
  }
  // Drops the unfilled tail of the last growth.
  contents.bytes.resize(have);
  return contents;
}

bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = write(fd, data, size);
    if (written < 0 && errno == EINTR) {
      continue;
    }
    // A write of 0 bytes while bytes remain would loop forever, so it is reported as ENOSPC
    // instead.
    if (written <= 0) {
      if (written == 0) {
        errno = ENOSPC;
      }
      return false;
    }
    // A partial write moves on by what was written, and the rest is tried again.
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

QString ErrnoText(int error_number) {
  // strerror speaks in the locale's encoding, hence fromLocal8Bit.
  const QString words = QString::fromLocal8Bit(std::strerror(error_number));
  if (error_number == ENOSPC || error_number == EDQUOT || error_number == EFBIG) {
    return QStringLiteral("%1 (%2)").arg(QLatin1String(kDiskFullOrFileTooLarge), words);
  }
  return words;
}

void RaiseFileSystemFailure(int error_number, int missing_code) {
  // No case needs a break: Raise and each Raise helper throw, so control never reaches the next
  // case. For ENOENT, only kPathNotFound gives the folder failure; any other missing_code gives
  // the file failure.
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
  // native is checked first, so a refused name never reaches stat. stat follows links, so a broken
  // link counts as missing.
  return native && stat(native->constData(), &info) == 0;
}

QString FileNamePart(const QString& path) {
  // lastIndexOf gives -1 when there is no "/", so mid starts at 0 and returns the whole text.
  return path.mid(path.lastIndexOf(u'/') + 1);
}

QString FolderPart(const QString& path) {
  // With no "/", left(0) gives the empty text.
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
  // stat follows links, and anything it reaches that is not a folder passes, whatever its type.
  return stat(native->constData(), &info) == 0 && !S_ISDIR(info.st_mode);
}

bool CopyFileChecked(const QString& source, const QString& destination) {
  // A text of spaces only counts as blank.
  if (source.trimmed().isEmpty() || destination.trimmed().isEmpty()) {
    return false;
  }
  const QString clean_source = RemoveDoubleBackslashes(source);
  const QString clean_destination = RemoveDoubleBackslashes(destination);
  // IsFolder answers with an optional. Comparing it with true makes an empty answer count as no,
  // like false.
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
  // Only regular files are copied: a pipe or device in the list cannot hang the program.
  const OpenedFile opened = OpenRegularFile(native_source->toStdString());
  const FileDescriptor& input = opened.file;
  struct stat source_info {};
  // fstat on the open source gives the device and inode that the destination is compared with.
  if (!input.valid() || fstat(input.get(), &source_info) != 0) {
    return false;
  }
  struct stat destination_info {};
  // stat follows links, so a destination that is a link to the source is caught by the same
  // comparison. A missing destination skips these checks and is created.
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
  // A new file gets 0666 less the process umask, and an existing one is cut to zero length. From
  // here on, a failure leaves the destination truncated or partly written.
  FileDescriptor output(
      open(native_destination->constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!output.valid()) {
    return false;
  }
  // One 1 MiB buffer is reused for every read.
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
    if (!WriteAll(output.get(), buffer.data(), static_cast<std::size_t>(got))) {
      return false;
    }
  }
  // close can report a write error that arrives late; a failed close makes the whole copy fail.
  return output.Close();
}

QString RemoveDoubleBackslashes(const QString& path) {
  // replace works in place, hence the copy of the const argument.
  QString result = path;
  return result.replace(QStringLiteral("//"), QStringLiteral("/"));
}

bool ListContainsText(const QStringList& rows, const QString& text) {
  return rows.contains(text, Qt::CaseSensitive);
}

std::string PlainNameProblem(const std::string& name) {
  if (name.empty()) {
    return "is empty";
  }
  if (name == "." || name == "..") {
    return "names a folder, not a file of its own";
  }
  // The view is two characters long, so the NUL is part of the set. A plain "/\0" would end at the
  // NUL and leave only "/".
  if (name.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
    return "holds a \"/\"";
  }
  return {};
}

}  // namespace kestrova
