#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>
#include <string>

namespace kestrova {

// Small path, file and list procedures shared by the whole program. Paths are plain text with "/"
// as separator, passed as typed: nothing resolves relative parts or symbolic links.
//
// The probes (PathExists, IsFolder, IsExistingFile, CopyFileChecked, CopyFileQuiet) never fail
// and answer with their fallback result.

// True for an existing file or folder; false for a missing path, the empty text, a refused name
// or no access on the way.
bool PathExists(const QString& path);

// "/a/b.png" -> "b.png"; "/a/" -> ""; a text without "/" comes back whole.
QString FileNamePart(const QString& path);

// "/a/b.png" -> "/a/" (with the separator); a text without "/" gives "".
QString FolderPart(const QString& path);

// True for a folder (or a link to one), false for anything else that exists, empty when the
// attributes cannot be read (missing path, empty text). Compare with true.
std::optional<bool> IsFolder(const QString& path);

// True when the path names an existing entry that can be opened and is not a folder: a regular
// file, or a link to one. Never raises; false for the empty text, a missing path or a folder.
bool IsExistingFile(const QString& path);

// Copies when both texts are non-blank, the cleaned source is an existing file and the cleaned
// destination's folder exists. Returns whether the copy was made; never raises.
bool CopyFileChecked(const QString& source, const QString& destination);

// Copies a regular file over the destination, replacing an existing file there. Fails quietly
// (false) for a read-only destination, a destination that is the source itself, a folder, or any
// read or write failure.
bool CopyFileQuiet(const QString& source, const QString& destination);

// Replaces every "//" by "/" in one left-to-right pass over non-overlapping pairs, so "///"
// becomes "//" and "////" becomes "//".
QString RemoveDoubleBackslashes(const QString& path);

// True when one of the rows equals the text exactly (letter case counts).
bool ListContainsText(const QStringList& rows, const QString& text);

// The system's words for an errno value ("No such file or directory").
QString ErrnoText(int error_number);

// Writes all `size` bytes to the descriptor, going on after interrupted and partial writes;
// false with errno set when a write fails.
bool WriteAll(int fd, const char* data, qsizetype size);

// A descriptor opened for reading a regular file, or why there is none.
struct OpenedFile {
  int descriptor = -1;  // owned by the caller
  std::string error;    // "not a regular file", or the system's words
};

// Opens `path` for reading only when it names a regular file (through symbolic links): a FIFO,
// device or socket is refused without blocking, so a named pipe cannot stall the reader. The
// descriptor reads blocking, with close-on-exec set.
OpenedFile OpenRegularFile(const std::string& path);

// Raises the failure the program reports for a failed system call with this errno value. A
// missing entry is reported as missing_code: 53 for a file, 76 for a folder.
[[noreturn]] void RaiseFileSystemFailure(int error_number, int missing_code);

}  // namespace kestrova
