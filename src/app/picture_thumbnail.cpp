/*
 * Adapts the imaging layer's small-copy reader to Qt types: ThumbnailSizeFor takes its size from
 * FitWithin, and MakeThumbnail turns a SmallCopy into a PictureThumbnail.
 */
#include "picture_thumbnail.h"

#include "small_copy.h"

#include <QFile>

namespace kestrova {

QSize ThumbnailSizeFor(QSize picture, int side) {
  const CopySize size = FitWithin(picture.width(), picture.height(), side);
  return {size.width, size.height};
}

PictureThumbnail MakeThumbnail(const QString& path, int side, std::stop_token stop,
                               long long whole_read_pixel_limit) {
  // The path is encoded with the local file-name encoding before it reaches the imaging layer.
  const SmallCopy copy =
      ReadSmallCopy(QFile::encodeName(path).toStdString(), side,
                    static_cast<std::uint64_t>(whole_read_pixel_limit), std::move(stop));
  PictureThumbnail thumbnail;
  if (copy.failure) {
    thumbnail.failure = QString::fromStdString(Describe(copy.failure));
    return thumbnail;
  }
  thumbnail.picture_size = QSize(copy.width, copy.height);
  // Empty pixels mean the picture was not read whole; the picture size is still set, but the image
  // stays null.
  if (!copy.rgb.empty()) {
    thumbnail.decoded_size = QSize(copy.decoded_width, copy.decoded_height);
    thumbnail.largest_buffer_bytes = copy.largest_buffer_bytes;
    // The row stride is width × 3, since each RGB888 pixel takes 3 bytes.
    const QImage view(copy.rgb.data(), copy.copy.width, copy.copy.height, copy.copy.width * 3,
                      QImage::Format_RGB888);
    thumbnail.image = view.copy();  // the copy's pixels go when it does
  }
  return thumbnail;
}

}  // namespace kestrova
