#include "file_attributes.h"

#include <QFile>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace kestrova {

namespace {

bool IsInCurrentGroups(gid_t gid) {
  static const gid_t group = getegid();
  if (gid == group) {
    return true;
  }
  // The supplementary groups do not change while the program runs.
  static const std::vector<gid_t> groups = [] {
    std::vector<gid_t> list(static_cast<size_t>(std::max(0, getgroups(0, nullptr))));
    const int count = getgroups(static_cast<int>(list.size()), list.data());
    list.resize(static_cast<size_t>(std::max(0, count)));
    return list;
  }();
  return std::find(groups.begin(), groups.end(), gid) != groups.end();
}

bool CurrentUserMayNotWrite(const struct stat& info) {
  // The program never changes its user, and a scan asks this for every file it finds.
  static const uid_t user = geteuid();
  if (user == 0) {
    // Root passes every permission check, which would make nothing read-only; a file that no
    // one may write is what the user marked read-only.
    return (info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
  }
  if (info.st_uid == user) {
    return (info.st_mode & S_IWUSR) == 0;
  }
  if (IsInCurrentGroups(info.st_gid)) {
    return (info.st_mode & S_IWGRP) == 0;
  }
  return (info.st_mode & S_IWOTH) == 0;
}

int TypeAndAccessBits(const struct stat& info) {
  int attributes = 0;
  if (S_ISDIR(info.st_mode)) {
    attributes |= file_attribute::kDirectory;
  } else if (S_ISREG(info.st_mode)) {
    attributes |= file_attribute::kArchive;
  }
  if (CurrentUserMayNotWrite(info)) {
    attributes |= file_attribute::kReadOnly;
  }
  return attributes;
}

int HiddenBit(QStringView name) {
  const bool hidden = name.startsWith(u'.') && name != u"." && name != u"..";
  return hidden ? file_attribute::kHidden : 0;
}

}  // namespace

int AttributesFromStat(const struct stat& resolved, bool is_link, QStringView name) {
  return TypeAndAccessBits(resolved) | (is_link ? file_attribute::kReparsePoint : 0) |
         HiddenBit(name);
}

std::optional<int> FileAttributes(const QString& path) {
  if (path.isEmpty() || path.contains(QChar(0))) {
    return std::nullopt;
  }
  // A trailing "/" would make lstat follow a link, and the name is the last real component.
  QString trimmed = path;
  while (trimmed.size() > 1 && trimmed.endsWith(u'/')) {
    trimmed.chop(1);
  }
  const QStringView name = QStringView(trimmed).mid(trimmed.lastIndexOf(u'/') + 1);
  const QByteArray native = QFile::encodeName(trimmed);
  struct stat info {};
  if (lstat(native.constData(), &info) != 0) {
    return std::nullopt;
  }
  if (!S_ISLNK(info.st_mode)) {
    return AttributesFromStat(info, false, name);
  }
  struct stat target {};
  if (stat(native.constData(), &target) != 0) {
    return file_attribute::kReparsePoint | HiddenBit(name);  // points nowhere
  }
  return AttributesFromStat(target, true, name);
}

bool IsNeverEnteredFolderAttribute(int attributes) {
  using namespace file_attribute;
  return attributes == (kDirectory | kHidden | kSystem) ||
         attributes == (kDirectory | kHidden | kSystem | kReparsePoint);
}

bool IsSkippedFileAttribute(int attributes) {
  return attributes == (file_attribute::kHidden | file_attribute::kArchive);
}

}  // namespace kestrova
