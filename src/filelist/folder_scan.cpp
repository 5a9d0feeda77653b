#include "folder_scan.h"

#include "failure.h"
#include "file_attributes.h"

#include <QFile>
#include <QHash>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <cerrno>
#include <cstring>

#include <set>
#include <utility>

namespace kestrova {

namespace {

using FolderIdentity = std::pair<dev_t, ino_t>;

// What one whole scan remembers across its levels: the real folders already taken, so that a
// link pointing back up the tree (or a second way to the same folder) is not followed again.
struct ScanState {
  std::set<FolderIdentity> taken;
  // The attribute values of the folders just listed, so that entering and merging them does not
  // walk their paths again; each is dropped once the folder is merged.
  QHash<QString, int> listed_attributes;

  int Attributes(const QString& folder) const {
    const auto known = listed_attributes.constFind(folder);
    return known != listed_attributes.cend() ? *known : FileAttributes(folder).value_or(0);
  }
};

// Runs the numbered lines of one scan procedure whose failures are shown: a failure goes to the
// caller's callback with its line and the scan goes on; without a callback it reaches the caller.
class ScanLines {
 public:
  ScanLines(ScanStep step, const ScanFailureCallback& on_failure)
      : step_(step), on_failure_(on_failure) {}

  template <typename Body>
  bool Line(int number, Body&& body) {
    try {
      std::forward<Body>(body)();
      return true;
    } catch (...) {
      if (!on_failure_) {
        throw;
      }
      on_failure_({step_, number, CurrentFailure(std::current_exception())});
      return false;
    }
  }

 private:
  ScanStep step_;
  const ScanFailureCallback& on_failure_;
};

void Report(const ScanProgressCallback& progress) {
  if (progress) {
    progress();
  }
}

class DirectoryHandle {
 public:
  explicit DirectoryHandle(DIR* dir) : dir_(dir) {}
  ~DirectoryHandle() {
    if (dir_ != nullptr) {
      closedir(dir_);
    }
  }
  DirectoryHandle(const DirectoryHandle&) = delete;
  DirectoryHandle& operator=(const DirectoryHandle&) = delete;

  DIR* get() const { return dir_; }

 private:
  DIR* dir_;
};

bool IsDotOrDotDot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// The name as text, or empty when the bytes are no valid text in the file-name encoding: such a
// name would not name the same entry again once converted.
std::optional<QString> DecodeName(const char* raw) {
  QString name = QFile::decodeName(raw);
  if (name.contains(QChar::ReplacementCharacter) && QFile::encodeName(name) != raw) {
    return std::nullopt;
  }
  return name;
}

// A folder whose attributes never keep the scan out: the file system's root.
bool IsRootFolder(const QString& path) {
  return !path.isEmpty() && path.count(u'/') == path.size();
}

bool IsEnteredFolder(const QString& path, int attributes) {
  return IsRootFolder(path) || !IsNeverEnteredFolderAttribute(attributes);
}

// The answer of IsExistingFile(path) for a path whose attributes were just read: only a link
// needs a second look, at what it points to.
bool IsExistingFileWithAttributes(const QString& path, int attributes) {
  if ((attributes & file_attribute::kReparsePoint) != 0) {
    return IsExistingFile(path);
  }
  return (attributes & file_attribute::kDirectory) == 0;
}

bool WildcardMatchFrom(QStringView name, QStringView pattern) {
  qsizetype n = 0;
  qsizetype p = 0;
  qsizetype star_p = -1;
  qsizetype star_n = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == u'*') {
      star_p = p++;
      star_n = n;
    } else if (p < pattern.size() &&
               (pattern[p] == u'?' || pattern[p].toCaseFolded() == name[n].toCaseFolded())) {
      ++p;
      ++n;
    } else if (star_p >= 0) {
      p = star_p + 1;
      n = ++star_n;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == u'*') {
    ++p;
  }
  return p == pattern.size();
}

// Lines 118-136: appends the sub-folders of one folder to the next level.
void ListSubFolders(const QString& folder, QStringList& next, ScanState& state,
                    const ScanProgressCallback& progress) {
  DirectoryHandle dir(opendir(QFile::encodeName(folder).constData()));
  if (dir.get() == nullptr) {
    RaiseFileSystemFailure(errno, failure_code::kPathNotFound);
  }
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) {
        RaiseFileSystemFailure(errno, failure_code::kPathNotFound);
      }
      break;
    }
    if (IsDotOrDotDot(entry->d_name)) {
      continue;  // the folder itself and its parent are no sub-folders
    }
    // A link to a folder is a sub-folder like any other; the identity test below keeps it from
    // looping.
    bool is_link = entry->d_type == DT_LNK;
    if (!is_link && entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) {
      continue;
    }
    struct stat info {};
    if (entry->d_type == DT_UNKNOWN) {
      if (fstatat(dirfd(dir.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        continue;
      }
      is_link = S_ISLNK(info.st_mode);
    }
    if (fstatat(dirfd(dir.get()), entry->d_name, &info, 0) != 0 || !S_ISDIR(info.st_mode)) {
      continue;  // not a folder, a link to none, or gone since it was listed
    }
    Report(progress);
    const std::optional<QString> name = DecodeName(entry->d_name);
    if (!name || name->size() >= kMaxScanPathLength) {
      continue;
    }
    if (HasUnsafeCharacter(*name)) {
      continue;
    }
    if (name->contains(u'?')) {
      continue;
    }
    if (*name == u"." || *name == u"..") {
      continue;
    }
    if (!state.taken.insert({info.st_dev, info.st_ino}).second) {
      continue;
    }
    const QString path = folder + *name + u'/';
    next.append(path);
    state.listed_attributes.insert(path, AttributesFromStat(info, is_link, *name));
  }
}

void ScanLevel(QStringList& collection, bool recurse, ScanState& state, std::stop_token stop,
               const ScanFailureCallback& on_failure, const ScanProgressCallback& progress) {
  ScanLines trap(ScanStep::kSubFolders, on_failure);
  QStringList next;
  // From the first listing on, a failure belongs to the folder being listed and is never shown.
  bool per_folder_handling = false;
  const QStringList entries = collection;  // a removed folder must not shift the walk
  for (const QString& folder : entries) {
    // A stopped scan ends here; what was found so far is of no more use.
    if (stop.stop_requested()) {
      return;
    }
    const int attributes = state.Attributes(folder);
    if ((attributes & file_attribute::kDirectory) == 0) {
      continue;
    }
    if (folder.size() >= kMaxScanPathLength) {
      continue;
    }
    try {
      if (per_folder_handling) {
        Report(progress);
      } else if (!trap.Line(112, [] {}) || !trap.Line(114, [&] { Report(progress); })) {
        continue;
      }
      per_folder_handling = true;
      if (IsEnteredFolder(folder, attributes)) {
        ListSubFolders(folder, next, state, progress);
      }
    } catch (...) {
      const Failure failure = CurrentFailure(std::current_exception());
      if (failure.code() == failure_code::kPermissionDenied ||
          failure.code() == failure_code::kPathNotFound) {
        collection.removeOne(folder);
      }
    }
  }

  if (recurse && !next.isEmpty()) {
    ScanLevel(next, true, state, stop, on_failure, progress);
  }
  if (stop.stop_requested()) {
    return;
  }

  for (const QString& folder : std::as_const(next)) {
    const int attributes = state.Attributes(folder);
    state.listed_attributes.remove(folder);
    if ((attributes & file_attribute::kDirectory) == 0) {
      continue;
    }
    trap.Line(156, [&] { Report(progress); });
    if (IsEnteredFolder(folder, attributes)) {
      trap.Line(160, [&] { collection.append(folder); });
    }
  }
}

}  // namespace

void GetSubDirectories2016(QStringList& collection, bool recurse, std::stop_token stop,
                           const ScanFailureCallback& on_failure,
                           const ScanProgressCallback& progress) {
  ScanState state;
  // The folders the scan starts from count as taken, so nothing below leads back into them.
  for (const QString& folder : std::as_const(collection)) {
    struct stat info {};
    if (!folder.contains(QChar(0)) && stat(QFile::encodeName(folder).constData(), &info) == 0) {
      state.taken.insert({info.st_dev, info.st_ino});
    }
  }
  ScanLevel(collection, recurse, state, stop, on_failure, progress);
}

QStringList ListFilesInFolder(const QString& folder, const QString& pattern) {
  const QString prefix = folder.endsWith(u'/') ? folder : folder + u'/';
  QStringList names;
  if (prefix.contains(QChar(0))) {
    return names;
  }
  DirectoryHandle dir(opendir(QFile::encodeName(prefix).constData()));
  if (dir.get() == nullptr) {
    return names;
  }
  names.reserve(100);
  while (const dirent* entry = readdir(dir.get())) {
    if (entry->d_type == DT_DIR || IsDotOrDotDot(entry->d_name)) {
      continue;
    }
    const std::optional<QString> name = DecodeName(entry->d_name);
    if (!name || !MatchesWildcard(*name, pattern)) {
      continue;
    }
    // Only regular files (or links to one) are listed: a pipe, device or socket would block or
    // never end when read. A regular file passes as listed; anything else is looked at through
    // the open folder.
    struct stat info {};
    if (entry->d_type == DT_REG ||
        (fstatat(dirfd(dir.get()), entry->d_name, &info, 0) == 0 && S_ISREG(info.st_mode))) {
      names.append(*name);
    }
  }
  return names;
}

bool MatchesWildcard(const QString& name, const QString& pattern) {
  if (WildcardMatchFrom(name, pattern)) {
    return true;
  }
  // "name.*" also matches a name without an extension, so "*.*" takes every name.
  return pattern.endsWith(QStringLiteral(".*")) &&
         WildcardMatchFrom(name, QStringView(pattern).chopped(2));
}

bool HasUnsafeCharacter(const QString& name) {
  for (const QChar character : name) {
    const char16_t code = character.unicode();
    if (code < 32 || (code >= 127 && code <= 159) || code == u'?') {
      return true;
    }
  }
  return false;
}

QStringList ScanTreeForFiles(const QString& start_folder, const QString& pattern,
                             std::stop_token stop, const ScanFailureCallback& on_failure,
                             const ScanProgressCallback& progress) {
  ScanLines trap(ScanStep::kFiles, on_failure);
  const auto line = [&trap](int number, auto&& body) { trap.Line(number, body); };
  QStringList files;
  QStringList collection;
  line(112, [&] { collection.append(start_folder + u'/'); });
  line(114, [&] { GetSubDirectories2016(collection, true, stop, on_failure, progress); });
  for (const QString& entry : std::as_const(collection)) {
    if (stop.stop_requested()) {
      break;
    }
    line(116, [] {});
    QString folder;
    line(118, [&] { folder = entry.chopped(1); });
    QStringList names;
    line(120, [&] { names = ListFilesInFolder(folder, pattern); });
    for (const QString& name : std::as_const(names)) {
      bool skipped = false;
      line(122, [] {});
      line(124, [&] { skipped = name.startsWith(u'~'); });
      if (skipped) {
        continue;
      }
      QString path;
      line(126, [&] { path = folder + u'/' + name; });
      line(128, [&] {
        // ListFilesInFolder has just found the name to be an existing file, and only a hidden
        // name can carry the skipped attribute value: a name without the leading dot needs no
        // second look at the disk, which keeps a scan of a large tree close to a plain listing.
        if (name.startsWith(u'.')) {
          const std::optional<int> attributes = FileAttributes(path);
          if (!attributes || !IsExistingFileWithAttributes(path, *attributes) ||
              IsSkippedFileAttribute(*attributes)) {
            return;
          }
        }
        files.append(RemoveDoubleBackslashes(path));
      });
    }
    line(130, [] {});
  }
  return files;
}

}  // namespace kestrova
