#pragma once

#include "file_utils.h"  // IsExistingFile, RemoveDoubleBackslashes

#include <QString>
#include <QStringList>

namespace kestrova {

class Dialogs;
class ErrorTrap;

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
// while the rest of the tree is still scanned. Other failures show the error report through the
// scan's own trap and the scan goes on. Lets the window process events as it works.
void GetSubDirectories2016(QStringList& collection, bool recurse, Dialogs& dialogs);

// The names of the files in the folder matching the wildcard ("*" any run, "?" one character,
// letter case ignored; "*.*" matches every name, with or without a dot), in the order the file
// system lists them. Hidden files are included, folders never; a folder that is missing or cannot
// be listed gives an empty list.
QStringList ListFilesInFolder(const QString& folder, const QString& pattern);

// Whether the wildcard of ListFilesInFolder matches the name.
bool MatchesWildcard(const QString& name, const QString& pattern);

// True when a character of the name is a control code (0-31, 127-159) or "?". "" is safe.
bool HasUnsafeCharacter(const QString& name);

// The intakes' "add one scanned folder tree": scans the folder and everything below it and
// returns the paths of the files matching the wildcard, folder by folder in the scan's order,
// each cleaned of doubled separators. Skips names beginning with "~", files that no longer exist
// and files whose attribute value is skipped (hidden + archive). With a trap, each step runs as
// its numbered line of the calling handler (112-130) and a failure is reported there and the walk
// goes on; without one a failure in the listing reaches the caller.
QStringList ScanTreeForFiles(const QString& start_folder, const QString& pattern, Dialogs& dialogs,
                             ErrorTrap* trap = nullptr);

}  // namespace kestrova
