#include "part_file.h"

#include "file_attributes.h"
#include "file_utils.h"

#include <QFile>
#include <QRandomGenerator>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

namespace kestrova {
namespace {

constexpr char kPartPrefix[] = ".kestrova-";
constexpr char kPartSuffix[] = ".part";
// A name outside the sweep's pattern, for the moment between creating a file and locking it
// where the file system cannot make a file without a name.
constexpr char kUnlockedSuffix[] = ".part-new";

std::function<void(const std::string&)>& NamedHook() {
  static std::function<void(const std::string&)> hook;
  return hook;
}

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A short name of our own in the file's folder, so the final rename stays on one file system and
// cannot run into the name-length limit.
std::string RandomName(const std::string& folder, const char* suffix) {
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx",
                static_cast<unsigned long long>(QRandomGenerator::global()->generate64()));
  return folder + "/" + kPartPrefix + hex + suffix;
}

bool IsReadOnlyFile(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 || S_ISDIR(status.st_mode)) {
    return false;
  }
  return (AttributesFromStat(status, false, {}) & file_attribute::kReadOnly) != 0;
}

// Writers hold a shared lock on their part file; a sweep takes an exclusive one before it removes
// a file, so it never takes a living one.
bool LockAsWriter(int fd) {
  return ::flock(fd, LOCK_SH | LOCK_NB) == 0;
}

// An unnamed file in `folder`, locked, then linked under a part name; -1 with errno set when
// the file system cannot make unnamed files (or /proc is missing to link one). The file is then
// opened again by that name, and locked before the first descriptor lets go, so the process's
// own descriptor names it (a child that must end at once removes the files its descriptors
// name).
int CreateUnnamedThenLink(const std::string& folder, std::string& part) {
  const int unnamed = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (unnamed < 0) {
    return -1;
  }
  LockAsWriter(unnamed);
  const std::string self = "/proc/self/fd/" + std::to_string(unnamed);
  int fd = -1;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    part = RandomName(folder, kPartSuffix);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, part.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      fd = ::open(part.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) {
        ::unlink(part.c_str());
      } else {
        LockAsWriter(fd);
      }
    } else if (errno != EEXIST) {
      break;
    }
  }
  const int error_number = errno;
  ::close(unnamed);
  if (fd < 0) {
    part.clear();
    errno = error_number;
  }
  return fd;
}

// A file made under a name the sweep passes over, locked, then renamed to a part name.
int CreateNamedThenRename(const std::string& folder, std::string& part) {
  const std::string unlocked = RandomName(folder, kUnlockedSuffix);
  const int fd = ::open(unlocked.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    return -1;
  }
  LockAsWriter(fd);
  part = RandomName(folder, kPartSuffix);
  if (::rename(unlocked.c_str(), part.c_str()) != 0) {
    const int error_number = errno;
    ::unlink(unlocked.c_str());
    ::close(fd);
    part.clear();
    errno = error_number;
    return -1;
  }
  return fd;
}

}  // namespace

PartFile::PartFile()
    : sink_([this](const std::uint8_t* data, std::size_t size) {
        if (std::fwrite(data, 1, size, file_) == size) {
          return true;
        }
        write_error_ = errno != 0 ? errno : EIO;
        error_number_ = write_error_;
        return false;
      }) {}

PartFile::~PartFile() {
  Abandon();
}

void PartFile::SetNamedHookForTesting(std::function<void(const std::string& part)> hook) {
  NamedHook() = std::move(hook);
}

QString PartFile::Open(const QString& file_name) {
  return Open(QFile::encodeName(file_name).toStdString());
}

QString PartFile::Open(const std::string& path) {
  path_ = path;
  // The rename at Commit() would replace a read-only file as easily as any other, since only the
  // folder's permissions count for it; a file the user marked read-only is kept instead, as a
  // direct save into it would have failed.
  if (IsReadOnlyFile(path)) {
    error_number_ = EACCES;
    return QStringLiteral("the file is read-only");
  }
  const std::string folder = FolderOf(path);
  // Where the file system cannot make the file unnamed (or link it), it is made by name; a
  // failure there is the one worth telling.
  int fd = CreateUnnamedThenLink(folder, part_);
  if (fd < 0) {
    fd = CreateNamedThenRename(folder, part_);
  }
  if (fd < 0) {
    error_number_ = errno;
    return ErrnoText(error_number_);
  }
  if (NamedHook()) {
    NamedHook()(part_);
  }
  file_ = ::fdopen(fd, "wb");
  if (file_ == nullptr) {
    error_number_ = errno;
    ::close(fd);
    Abandon();
    return ErrnoText(error_number_);
  }
  return {};
}

QString PartFile::WriteFailure(const QString& otherwise) const {
  return write_error_ != 0 ? ErrnoText(write_error_) : otherwise;
}

FailureReason PartFile::Failed(std::string text) const {
  return WriteFailed(error_number_ != 0 ? error_number_ : EIO, std::move(text));
}

QString PartFile::Commit() {
  // Flushing writes the last buffered bytes; a full disk may only show here. The file is renamed
  // while it is still open, so its lock keeps sweeps away until it has its own name.
  errno = 0;
  QString reason;
  if (std::fflush(file_) != 0) {
    error_number_ = errno != 0 ? errno : EIO;
    reason = ErrnoText(error_number_);
  } else if (::rename(part_.c_str(), path_.c_str()) != 0) {
    error_number_ = errno;
    reason = ErrnoText(error_number_);
  } else {
    part_.clear();
  }
  Abandon();
  return reason;
}

void PartFile::Abandon() {
  if (file_ != nullptr) {
    std::fclose(file_);
    file_ = nullptr;
  }
  if (!part_.empty()) {
    ::unlink(part_.c_str());
    part_.clear();
  }
}

FailureReason WriteBytesWhole(const std::string& path, const std::uint8_t* data, std::size_t size) {
  PartFile part;
  if (QString reason = part.Open(path); !reason.isEmpty()) {
    return part.Failed(reason.toStdString());
  }
  if (!part.sink()(data, size)) {
    return part.Failed(
        part.WriteFailure(QStringLiteral("the file could not be written")).toStdString());
  }
  if (QString reason = part.Commit(); !reason.isEmpty()) {
    return part.Failed(reason.toStdString());
  }
  return {};
}

int RemoveStalePartFiles(const std::string& folder) {
  DIR* listing = ::opendir(folder.c_str());
  if (listing == nullptr) {
    return 0;
  }
  const std::string prefix = kPartPrefix;
  const std::string suffix = kPartSuffix;
  int removed = 0;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name.size() <= prefix.size() + suffix.size() || name.rfind(prefix, 0) != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
      continue;
    }
    // Opened without following a link and without blocking; a file whose writer lives holds
    // its lock.
    const int fd =
        ::openat(::dirfd(listing), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      continue;
    }
    struct stat status {};
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::unlinkat(::dirfd(listing), name.c_str(), 0) == 0) {
      ++removed;
    }
    ::close(fd);
  }
  ::closedir(listing);
  return removed;
}

}  // namespace kestrova
