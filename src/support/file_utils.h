#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

namespace kestrova {

// Small path, file and list procedures shared by the whole program. Paths are plain text with "/"
// as separator, passed as typed: nothing resolves relative parts or symbolic links.
//
// Two failure conventions live side by side: the probes (PathExists, IsFolder, IsExistingFile,
// RemoveFile, CopyFileChecked, CopyFileQuiet) never fail and answer with their fallback result;
// ForceDeleteFile and WriteBytesIfAbsent raise a Failure for the caller's error trap.

// True for an existing file or folder; false for a missing path, the empty text, a refused name
// or no access on the way.
bool PathExists(const QString& path);

// "/a/b.png" -> "b.png"; "/a/" -> ""; a text without "/" comes back whole.
QString FileNamePart(const QString& path);

// "/a/b.png" -> "/a/" (with the separator); a text without "/" gives "".
QString FolderPart(const QString& path);

// Processes pending events, then deletes the file; a failure, a missing file included, is
// ignored after one forced attempt.
void RemoveFile(const QString& path);

// Deletes the file whatever its read-only state. Raises 53 "File not found" for a missing file or
// a folder, 76 "Path not found" when the folder is missing, 70 "Permission denied" when the folder
// may not be changed.
void ForceDeleteFile(const QString& path);

// How WriteBytesIfAbsent creates its file (the umask applies as usual).
enum class NewFileMode { kRegular, kExecutable };

// Processes pending events; then, when nothing exists at the path, creates the file with exactly
// these bytes. An existing file is left untouched whatever it holds. A failure to create or write
// raises 70, 76, 61 or 75 for the caller's trap; a half-written file is removed first.
void WriteBytesIfAbsent(const QByteArray& bytes, const QString& path,
                        NewFileMode mode = NewFileMode::kRegular);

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

// Raises the failure the program reports for a failed system call with this errno value. A
// missing entry is reported as missing_code: 53 for a file, 76 for a folder.
[[noreturn]] void RaiseFileSystemFailure(int error_number, int missing_code);

}  // namespace kestrova
