/*
 * Replaces a file so that it ends up either wholly new or untouched, and flushes folders so that
 * renames and removals survive a crash of the machine. WriteFileDurably puts the bytes in a
 * uniquely named file beside the target, flushes it, renames it over the target, then calls
 * SyncFolder on the parent so the rename itself reaches the disk.
 */
#include "durable_file.h"

#include "file_utils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kestrova {

namespace {

std::string SystemError(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + ErrnoText(errno).toStdString();
}

}  // namespace

std::string SyncFolder(const std::filesystem::path& folder) {
  const int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptor < 0) {
    return SystemError("cannot open", folder.string());
  }
  const bool synced = ::fsync(descriptor) == 0;
  const std::string error = synced ? std::string() : SystemError("cannot flush", folder.string());
  ::close(descriptor);
  return error;
}

std::string WriteFileDurably(const std::filesystem::path& path, const std::string& bytes) {
  std::string temporary = path.string() + ".XXXXXX";
  // mkostemp fills in the six X's in place, so `temporary` then holds the real name; being in the
  // same folder, the rename never crosses filesystems.
  const int descriptor = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (descriptor < 0) {
    return SystemError("cannot create a file beside", path.string());
  }
  std::string error;
  if (::fchmod(descriptor, 0644) != 0 || !WriteAll(descriptor, bytes.data(), bytes.size()) ||
      ::fsync(descriptor) != 0) {
    error = SystemError("cannot write", temporary);
  }
  if (::close(descriptor) != 0 && error.empty()) {
    error = SystemError("cannot write", temporary);
  }
  if (error.empty() && ::rename(temporary.c_str(), path.c_str()) != 0) {
    error = SystemError("cannot rename a file to", path.string());
  }
  // On any failure the temporary file is removed and the target keeps its old bytes.
  if (!error.empty()) {
    ::unlink(temporary.c_str());
    return error;
  }
  return SyncFolder(path.parent_path());
}

}  // namespace kestrova
