#pragma once

#include <QByteArray>
#include <QCursor>
#include <QImage>
#include <QPoint>
#include <QString>

#include <optional>

namespace kestrova {

// One picture taken from a Windows cursor (.cur) or icon (.ico) file.
struct CursorPicture {
  QImage image;  // ARGB32
  QPoint hot_spot;
};

// Reads the 32x32 picture of a .cur or .ico file (or its first picture when it has no 32x32
// one). The picture may be a PNG or a DIB of 1, 4, 8, 24 or 32 bits with its AND mask. A cursor
// takes its hot spot from the file; an icon has none, so its hot spot is the picture's centre.
// Returns nothing for anything that is not a well-formed file of either kind.
std::optional<CursorPicture> ReadCursorPicture(const QByteArray& bytes);

// The pointer stored in a .cur or .ico file, or nothing when the file is missing, unreadable or
// damaged, so the caller keeps the standard pointer.
std::optional<QCursor> LoadCursorFile(const QString& path);

// The window's custom pointer from a file that exists. A failure is raised when it cannot be
// used: "Path/File access error" for a file that cannot be read (or a folder of that name),
// "Invalid picture" for a file that is not a pointer.
QCursor LoadPointerFile(const QString& path);

}  // namespace kestrova
