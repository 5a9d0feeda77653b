#include "run_folder.h"

#include "converter_file.h"
#include "file_utils.h"
#include "temporary_folder.h"

#include <QDir>
#include <QFile>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace kestrova {

namespace {

// mkdtemp replaces the six X with random characters and creates the folder with mode 0700; it
// fails rather than reuse anything that stands at the name, a link included.
constexpr char kRunFolderPrefix[] = "kestrova-run-";
constexpr char kRunFolderTemplate[] = "/kestrova-run-XXXXXX";

SplitFailure UnusableFolder(const QString& folder, int error_number) {
  return {SplitFailureKind::kNoTemporaryFolder,
          QStringLiteral("The folder %1 cannot hold temporary files: %2.")
              .arg(folder, ErrnoText(error_number))};
}

// Removes every entry of the open folder (a run puts only files there), without following a link
// anywhere.
void RemoveFiles(int folder) {
  const int listed = ::dup(folder);
  DIR* dir = listed >= 0 ? ::fdopendir(listed) : nullptr;
  if (dir == nullptr) {
    if (listed >= 0) {
      ::close(listed);
    }
    return;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const char* name = entry->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) {
      continue;
    }
    ::unlinkat(folder, name, 0);
  }
  ::closedir(dir);
}

// Opens a run folder and locks it without waiting; -1 when it is not a folder of this user's or
// a living run holds it.
int LockRunFolder(int parent, const char* name) {
  const int folder = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder < 0) {
    return -1;
  }
  struct stat info {};
  if (::fstat(folder, &info) != 0 || info.st_uid != ::geteuid() ||
      ::flock(folder, LOCK_EX | LOCK_NB) != 0) {
    ::close(folder);
    return -1;
  }
  return folder;
}

// Removes the run folders inside `temporary` that no living run holds locked.
void ReclaimAbandonedRunFolders(const QByteArray& temporary) {
  const int parent = ::open(temporary.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = parent >= 0 ? ::fdopendir(::dup(parent)) : nullptr;
  if (dir != nullptr) {
    while (const dirent* entry = ::readdir(dir)) {
      if (std::strncmp(entry->d_name, kRunFolderPrefix, sizeof kRunFolderPrefix - 1) != 0) {
        continue;
      }
      const int folder = LockRunFolder(parent, entry->d_name);
      if (folder >= 0) {
        RemoveFiles(folder);
        ::unlinkat(parent, entry->d_name, AT_REMOVEDIR);
        ::close(folder);
      }
    }
    ::closedir(dir);
  }
  if (parent >= 0) {
    ::close(parent);
  }
}

}  // namespace

RunFolderResult RunFolder::Create(const QString& temporary_folder) {
  if (temporary_folder.isEmpty()) {
    return {nullptr,
            {SplitFailureKind::kNoTemporaryFolder,
             QStringLiteral("No folder for temporary files could be found.")}};
  }
  const QByteArray temporary = QFile::encodeName(temporary_folder);
  ReclaimAbandonedRunFolders(temporary);
  // Another run reclaiming at the same moment may take a new folder before it is locked; then
  // it is gone and a fresh one is made.
  for (int attempt = 0; attempt < 10; ++attempt) {
    QByteArray name = temporary + kRunFolderTemplate;
    if (::mkdtemp(name.data()) == nullptr) {
      return {nullptr, UnusableFolder(temporary_folder, errno)};
    }
    const int lock = LockRunFolder(AT_FDCWD, name.constData());
    // What mkdtemp made is a new real folder of ours; the check guards the rules it rests on.
    struct stat info {};
    if (lock >= 0 && ::fstat(lock, &info) == 0 && info.st_nlink > 0 && S_ISDIR(info.st_mode) &&
        (info.st_mode & 077) == 0) {
      return {std::unique_ptr<RunFolder>(new RunFolder(QFile::decodeName(name), lock)), {}};
    }
    if (lock >= 0) {
      ::rmdir(name.constData());
      ::close(lock);
    }
  }
  return {nullptr, UnusableFolder(temporary_folder, EPERM)};
}

RunFolderResult RunFolder::Create() {
  const TemporaryFolderResult temporary = TemporaryFolder();
  if (!temporary.ok()) {
    return {nullptr, {SplitFailureKind::kNoTemporaryFolder, temporary.error}};
  }
  return Create(temporary.path);
}

RunFolder::~RunFolder() {
  RemoveFiles(lock_);
  ::rmdir(QFile::encodeName(path_).constData());
  ::close(lock_);
}

QString RunFolder::CopyPath() const {
  return path_ + u'/' + QLatin1String(kRunCopyName);
}

QString RunFolder::JpegPath() const {
  return path_ + u'/' + QLatin1String(kRunJpegName);
}

QString RunFolder::ConverterPath() const {
  return ConverterFilePath(path_);
}

SplitFailure RunFolder::PrepareConverter() const {
  const ConverterFileResult converter = MakeConverterAvailable(path_);
  if (!converter.ok()) {
    return {SplitFailureKind::kConverterNotWritten, converter.error};
  }
  return {};
}

void RunFolder::RemoveJpeg() const {
  QDir folder(path_);
  // A converter stopped in the middle of its work leaves its JPEG under "." + the JPEG's name +
  // a random suffix.
  const QStringList names =
      folder.entryList({QLatin1String(kRunJpegName), QStringLiteral(".temp.jpg.??????")},
                       QDir::Files | QDir::Hidden | QDir::System);
  for (const QString& name : names) {
    folder.remove(name);
  }
}

}  // namespace kestrova
