#pragma once

#include "conversion_failure.h"

#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace kestrova {

// Takes an encoded file piece by piece; false when a piece could not be stored.
using FileByteSink = std::function<bool(const std::uint8_t* data, std::size_t size)>;

// A file written under a temporary name in its folder and given its own name when whole: a
// read-only file is kept, and nothing half-written is left behind, also when the PartFile is
// dropped before Commit(). The temporary name (".kestrova-*.part") is unique, and the file is
// locked before it has that name, so no sweep of another run (RemoveStalePartFiles) can take a
// file that is still being written.
class PartFile {
 public:
  PartFile();
  ~PartFile();
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  // `path` as the bytes of the file's name. Empty on success, the reason otherwise.
  QString Open(const std::string& path);
  QString Open(const QString& file_name);
  // Takes the file's bytes, in order.
  const FileByteSink& sink() const { return sink_; }
  // Why the sink refused a piece; `otherwise` when it never did.
  QString WriteFailure(const QString& otherwise) const;
  // The system's error number of the last failure of Open(), a write or Commit(); EIO where the
  // system gave none, 0 before any failure.
  int error_number() const { return error_number_; }
  // The last failure, told in `text`, with its kind (WriteFailureKind).
  FailureReason Failed(std::string text) const;
  // Closes the file and gives it its name; empty on success, the reason otherwise (and the
  // temporary file is gone).
  QString Commit();
  // Closes and removes the temporary file, if any is left.
  void Abandon();

  // For tests: called with the temporary file's path as soon as the file has it.
  static void SetNamedHookForTesting(std::function<void(const std::string& part)> hook);

 private:
  std::string path_;
  std::string part_;
  std::FILE* file_ = nullptr;
  int write_error_ = 0;
  int error_number_ = 0;
  const FileByteSink sink_;
};

// Writes `size` bytes as the whole file at `path` (its name's bytes), through a PartFile: whole
// or absent. None on success, the reason otherwise.
FailureReason WriteBytesWhole(const std::string& path, const std::uint8_t* data, std::size_t size);

// Removes the partial files (".kestrova-*.part") that killed runs left in the folder; a file a
// living writer holds is kept. Returns how many were removed.
int RemoveStalePartFiles(const std::string& folder);

}  // namespace kestrova
