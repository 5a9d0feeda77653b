#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstddef>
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

// What a write that ran out of room says, whether the disk, the user's quota or the file size
// limit was reached.
inline constexpr char kDiskFullOrFileTooLarge[] = "the disk is full or the file is too large";

// The system's words for an errno value ("No such file or directory"); a write out of room
// (ENOSPC, EDQUOT, EFBIG) is told as kDiskFullOrFileTooLarge first, the system's words after in
// brackets.
QString ErrnoText(int error_number);

// Writes all `size` bytes to the descriptor, going on after interrupted and partial writes;
// false with errno set when a write fails (ENOSPC when nothing more can be written).
bool WriteAll(int fd, const char* data, std::size_t size);

// Owns a file descriptor and closes it when it goes.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor();
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.Release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Hands the descriptor over; this object no longer closes it.
  int Release();
  // Closes now and tells whether the last data reached the file system.
  bool Close();

 private:
  int fd_ = -1;
};

// Whether opening follows a symbolic link at the last part of the path.
enum class FollowLinks { kYes, kNo };

// The reason given for a device, FIFO, socket or folder where a file is to be read.
inline constexpr char kNotRegularFile[] = "not a regular file";

struct OpenedFile {
  FileDescriptor file;   // open for reading, blocking as usual; invalid when error is set
  std::string error;     // why the file cannot be read, in plain words
  std::size_t size = 0;  // the file's size when it was opened
};

// Opens a path for reading only when it is a regular file. A FIFO, device, socket or folder is
// refused with kNotRegularFile and never opened in a way that waits (nor, unless it is swapped in
// meanwhile, opened at all); with FollowLinks::kNo a symbolic link is refused the same way.
// `path` is in the system's encoding.
OpenedFile OpenRegularFile(const std::string& path, FollowLinks links = FollowLinks::kYes);

struct FileContents {
  std::string bytes;
  std::string error;  // why the file could not be read whole; empty on success
};

// The whole of a regular file (opened as OpenRegularFile does) of at most `max_size` bytes; a
// larger one, or one that grows past it while it is read, is refused without being read further.
FileContents ReadRegularFile(const std::string& path, std::size_t max_size,
                             FollowLinks links = FollowLinks::kYes);

// Raises the failure the program reports for a failed system call with this errno value. A
// missing entry is reported as missing_code: 53 for a file, 76 for a folder.
[[noreturn]] void RaiseFileSystemFailure(int error_number, int missing_code);

// Why `name` cannot stand as one file or folder of its own inside a folder (empty, "." or "..",
// or holding "/" or a NUL), in words that follow "which"; empty when it can.
std::string PlainNameProblem(const std::string& name);
inline bool IsPlainName(const std::string& name) {
  return PlainNameProblem(name).empty();
}

}  // namespace kestrova
