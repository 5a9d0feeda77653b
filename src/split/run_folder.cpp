#include "run_folder.h"

#include "converter_file.h"
#include "file_utils.h"
#include "temporary_folder.h"

#include <QDir>
#include <QFile>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

namespace kestrova {

namespace {

// mkdtemp replaces the six X with random characters and creates the folder with mode 0700; it
// fails rather than reuse anything that stands at the name, a link included.
constexpr char kRunFolderTemplate[] = "/kestrova-run-XXXXXX";

SplitFailure UnusableFolder(const QString& folder, int error_number) {
  return {SplitFailureKind::kNoTemporaryFolder,
          QStringLiteral("The folder %1 cannot hold temporary files: %2.")
              .arg(folder, ErrnoText(error_number))};
}

// Removes every entry of the folder (the run puts only files there) and then the folder,
// without following a link anywhere.
void RemoveFolderAndFiles(const QByteArray& native) {
  const int fd = ::open(native.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    if (DIR* dir = ::fdopendir(fd)) {
      while (const dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) {
          continue;
        }
        ::unlinkat(::dirfd(dir), name, 0);
      }
      ::closedir(dir);
    } else {
      ::close(fd);
    }
  }
  ::rmdir(native.constData());
}

}  // namespace

RunFolderResult RunFolder::Create(const QString& temporary_folder) {
  if (temporary_folder.isEmpty()) {
    return {nullptr,
            {SplitFailureKind::kNoTemporaryFolder,
             QStringLiteral("No folder for temporary files could be found.")}};
  }
  QByteArray name = QFile::encodeName(temporary_folder) + kRunFolderTemplate;
  if (::mkdtemp(name.data()) == nullptr) {
    return {nullptr, UnusableFolder(temporary_folder, errno)};
  }
  // What mkdtemp made is a new real folder of ours; the check guards the rules it rests on.
  struct stat info {};
  if (::lstat(name.constData(), &info) != 0 || !S_ISDIR(info.st_mode) ||
      info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
    ::rmdir(name.constData());
    return {nullptr, UnusableFolder(temporary_folder, EPERM)};
  }
  return {std::unique_ptr<RunFolder>(new RunFolder(QFile::decodeName(name))), {}};
}

RunFolderResult RunFolder::Create() {
  const TemporaryFolderResult temporary = TemporaryFolder();
  if (!temporary.ok()) {
    return {nullptr, {SplitFailureKind::kNoTemporaryFolder, temporary.error}};
  }
  return Create(temporary.path);
}

RunFolder::~RunFolder() {
  RemoveFolderAndFiles(QFile::encodeName(path_));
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
