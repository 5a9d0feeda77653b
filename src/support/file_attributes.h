#pragma once

#include <QString>
#include <QStringView>

#include <sys/stat.h>

#include <optional>

namespace kestrova {

// File attribute values as the folder scan and the intakes test them. They keep the classic
// desktop values so that the skip rules read the same everywhere.
namespace file_attribute {
inline constexpr int kReadOnly = 1;
inline constexpr int kHidden = 2;
inline constexpr int kSystem = 4;
inline constexpr int kDirectory = 16;
inline constexpr int kArchive = 32;
inline constexpr int kReparsePoint = 1024;
}  // namespace file_attribute

// The attribute value of a path, or empty when it cannot be read (missing path, empty text, no
// access to a folder on the way). Derived from lstat and the name:
// - 1 read-only: the current user may not write it. For an unprivileged user that is the mode bit
//   of the owner, group or other class that applies to them; root may write anything, so for root
//   a file is read-only when no one has a write bit (what "chmod a-w" leaves).
// - 2 hidden: the last name begins with ".".
// - 16 directory, 32 archive (every regular file).
// - 1024 reparse point: a symbolic link; it also carries 16 or 32 (and the read-only bit) of what
//   it points to, when that can be read, as a linked folder is still a folder.
// 4 (system) is never set here.
std::optional<int> FileAttributes(const QString& path);

// The same value from what is already known of an entry: `resolved` is what stat (following a
// link) told, `is_link` whether the entry itself is a symbolic link, `name` its last name. Lets a
// folder listing work out its entries' values without a second look at the disk.
int AttributesFromStat(const struct stat& resolved, bool is_link, QStringView name);

// A folder with exactly this value (directory + hidden + system, with or without reparse point)
// is never entered by the folder scan. Any other combination is.
bool IsNeverEnteredFolderAttribute(int attributes);

// A file found by a folder scan with exactly this value (hidden + archive) is not added to the
// list; hidden + read-only + archive and every other combination is.
bool IsSkippedFileAttribute(int attributes);

}  // namespace kestrova
