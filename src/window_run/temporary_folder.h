#pragma once

#include <QString>

namespace kestrova {

// Where the run keeps its conversion files and the converter: a folder path, or why there is none
// that is safe to use.
struct TemporaryFolderResult {
  QString path;
  QString error;
  bool ok() const { return error.isEmpty(); }
};

// The value of the environment variable "TEMP" when it is set and not empty (read afresh on
// every call, used as given). Otherwise a private folder of this user under the cache location,
// created on first use; it is refused when anything but our own private folder stands at that
// place (a link, another user's folder, a folder others may enter).
TemporaryFolderResult TemporaryFolder();

// The checks behind the private folder, for a path given by the caller: creates the folder
// (mode 0700) when it is missing, then accepts it only when it is a real folder owned by this
// user that no one else may enter.
TemporaryFolderResult PrivateFolder(const QString& path);

}  // namespace kestrova
