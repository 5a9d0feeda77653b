#pragma once

#include "file_utils.h"  // IsExistingFile, RemoveDoubleBackslashes
#include "raised_error.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <stop_token>

namespace kestrova {

// The two scan procedures whose numbered lines can report a failure.
enum class ScanStep {
  kSubFolders,  // GetSubDirectories2016
  kFiles,       // ScanTreeForFiles, as lines of the calling intake
};

// A failure the scan reports and goes on after: the procedure, its line and what failed.
struct ScanFailure {
  ScanStep step;
  int line;
  RaisedError failure;
};
using ScanFailureCallback = std::function<void(const ScanFailure&)>;
// Called at every step where a window may process its pending events: once per folder examined,
// once per sub-folder listed and once per folder merged.
using ScanProgressCallback = std::function<void()>;

// Folder paths and names at or above this length are never entered.
inline constexpr qsizetype kMaxScanPathLength = 260;

// Appends to the collection every sub-folder of each folder already in it, breadth first: the
// entries it came with, then all folders one level down (grouped by parent, in the parents'
// order), then two levels down, and so on (with recurse false, only the first level). Entries end
// with "/". Sub-folders come in the order the file system lists them. Each real folder (device and
// inode) is taken at most once per scan, so a link back up the tree cannot loop. Left out: names
// of 260 characters or more or with an unsafe character, "?", "." and "..", folders whose
// attribute value is never entered (and all below them), paths of 260 characters or more. A
// folder that cannot be listed (permission denied, path not found) is removed from the collection
// while the rest of the tree is still scanned. Other failures go to `on_failure` (step
// kSubFolders) and the scan goes on; without a callback they reach the caller. A stop request
// ends the scan before the next folder. `progress` hears each step (ScanProgressCallback).
void GetSubDirectories2016(QStringList& collection, bool recurse, std::stop_token stop = {},
                           const ScanFailureCallback& on_failure = {},
                           const ScanProgressCallback& progress = {});

// The names of the files in the folder matching the wildcard ("*" any run, "?" one character,
// letter case ignored; "*.*" matches every name, with or without a dot), in the order the file
// system lists them. Hidden files are included; folders, pipes, devices and sockets never; a folder
// that is missing or cannot be listed gives an empty list.
QStringList ListFilesInFolder(const QString& folder, const QString& pattern);

// Whether the wildcard of ListFilesInFolder matches the name.
bool MatchesWildcard(const QString& name, const QString& pattern);

// True when a character of the name is a control code (0-31, 127-159) or "?". "" is safe.
bool HasUnsafeCharacter(const QString& name);

// The intakes' "add one scanned folder tree": scans the folder and everything below it and
// returns the paths of the files matching the wildcard, folder by folder in the scan's order,
// each cleaned of doubled separators. Skips names beginning with "~", files that no longer exist
// and files whose attribute value is skipped (hidden + archive). Each step is a numbered line of
// the calling intake (112-130): a failure goes to `on_failure` with that line (step kFiles, or
// kSubFolders from the folder scan) and the walk goes on; without a callback it reaches the
// caller. A stop request ends the walk before the next folder; `progress` hears the scan's steps.
// Needs no window.
QStringList ScanTreeForFiles(const QString& start_folder, const QString& pattern,
                             std::stop_token stop = {}, const ScanFailureCallback& on_failure = {},
                             const ScanProgressCallback& progress = {});

}  // namespace kestrova
