#pragma once

#include "folder_scan.h"  // ScanFailureCallback

#include <QString>
#include <QStringList>

namespace kestrova {

// The open-file dialog of "Add PNG File(s)".
inline constexpr char kAddFilesTitle[] = "Add File(s) - Use Ctrl & Shift to select multiple files";
inline constexpr char kAddFilesFilter[] = "PNG Files (*.png)";
inline constexpr char kTooManyFilesMessage[] =
    "You've selected too many files to add.\r\rPlease try adding via the \"Add All\" button.";

// The rows that a dialog result adds: one chosen path as it is; for several, the folder joined to
// each name and cleaned of doubled separators, in the dialog's order.
QStringList PathsFromOpenFilesResult(const QString& result);

// The rows one dropped item adds: a folder adds every file of its tree (names beginning with "~"
// and hidden files that are not read-only left out), anything else is added as it is. An item
// that no longer exists adds nothing. The scan of a folder ends early on a stop request and
// hands its failures to `on_failure` and its steps to `progress` as ScanTreeForFiles does.
QStringList DroppedItemRows(const QString& path, std::stop_token stop = {},
                            const ScanFailureCallback& on_failure = {},
                            const ScanProgressCallback& progress = {});

}  // namespace kestrova
