#pragma once

#include "split_failure.h"

#include <QString>

#include <memory>

namespace kestrova {

// The file names a run uses inside its own folder.
inline constexpr char kRunCopyName[] = "temp.png";
inline constexpr char kRunJpegName[] = "temp.jpg";

struct RunFolderResult;

// A folder of one run's own inside the temporary folder: it holds the copy of the input
// ("temp.png"), the converter's JPEG ("temp.jpg") and the converter, and it goes away with what
// it holds when the object does. It is made new for each run with a random name (never one that
// exists, never through a link), owned by this user and closed to everyone else (0700), so two
// runs at once never share a file and no other user can plant or swap one.
//
// The folder is locked (flock) for as long as the object lives, and the lock ends with the
// process however it ends. Making a folder first removes the run folders in the same temporary
// folder that no run holds: those of runs that were killed or crashed.
class RunFolder {
 public:
  // Makes a new folder inside `temporary_folder` (see TemporaryFolder()).
  static RunFolderResult Create(const QString& temporary_folder);
  // The same inside TemporaryFolder(): the usual way to start a run.
  static RunFolderResult Create();

  ~RunFolder();
  RunFolder(const RunFolder&) = delete;
  RunFolder& operator=(const RunFolder&) = delete;

  const QString& path() const { return path_; }
  QString CopyPath() const;
  QString JpegPath() const;
  // The converter file; it is there once PrepareConverter() succeeded.
  QString ConverterPath() const;

  // Writes the converter into the folder, or makes sure the one there is still ours and intact.
  SplitFailure PrepareConverter() const;

  // Removes what a stopped or failed conversion left: the JPEG and its half-written forms.
  void RemoveJpeg() const;

 private:
  RunFolder(QString path, int lock) : path_(std::move(path)), lock_(lock) {}
  QString path_;
  int lock_;  // the folder itself, open and locked
};

struct RunFolderResult {
  std::unique_ptr<RunFolder> folder;  // set when failure is none
  SplitFailure failure;
};

}  // namespace kestrova
