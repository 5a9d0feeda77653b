#pragma once

#include "picture_thumbnail.h"

#include <QImage>
#include <QString>

namespace kestrova {

// What the tool tip of a row in the list tells before a split: the picture's size, the size of
// one piece, how many pieces the grid makes and which edge pixels it leaves out, with the small
// picture and the grid drawn over it.
struct GridPreview {
  QString text;  // plain text, one statement a line
  QImage image;  // null when there is no small picture to show
};

// The preview of the file at `path` for the grid fields' texts, from the file's thumbnail.
GridPreview MakeGridPreview(const QString& path, const PictureThumbnail& thumbnail,
                            const QString& rows_text, const QString& cols_text);

// The preview shown while the thumbnail is being made.
GridPreview PendingGridPreview(const QString& path);

// The preview as the rich text of a tool tip, the picture embedded.
QString GridPreviewToolTip(const GridPreview& preview);

}  // namespace kestrova
