#pragma once

#include <QByteArray>
#include <QImage>
#include <QPoint>
#include <QVector>

namespace kestrova::assets {

// One picture of an icon or cursor file. The hot spot matters only for cursors.
struct IconPicture {
  QImage image;
  QPoint hot_spot;
};

enum class IconFileType { kIcon = 1, kCursor = 2 };

// Builds a Windows .ico or .cur file. Every picture is stored as a 32-bit DIB with its AND mask,
// the form that every reader of these files understands; pictures must be at most 256 wide/high.
QByteArray WriteIconFile(IconFileType type, const QVector<IconPicture>& pictures);

}  // namespace kestrova::assets
