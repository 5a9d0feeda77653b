#pragma once

#include <QImage>
#include <QSize>
#include <QString>

#include <stop_token>

namespace kestrova {

// The longer side of a preview picture, in pixels.
inline constexpr int kThumbnailSide = 240;

// An interlaced PNG, the buffered scans of a progressive JPEG and the formats read through the
// converter's readers take memory in proportion to their pixels (up to 4 bytes a pixel); above
// this many pixels they get no small copy (their size is still read from the header).
inline constexpr long long kWholeReadPixelLimit = 40'000'000;

// A picture's size as it is split (upright, in pixels) and a small copy of it.
struct PictureThumbnail {
  // Why the file gives no picture; empty when it was read.
  QString failure;
  QSize picture_size;
  // At most the asked side on its longer side; null when the picture was not read whole because
  // it is too large for its format (see kWholeReadPixelLimit).
  QImage image;
  // What the decoder produced on the way, for checking the memory a preview takes: the size of
  // the rows it decoded and the row buffer they passed through (a picture its reader must hold
  // whole is held besides, within the pixel limit).
  QSize decoded_size;
  long long largest_buffer_bytes = 0;
};

// The small copy's size: the picture made to fit `side` on its longer side, never larger than the
// picture and never 0.
QSize ThumbnailSizeFor(QSize picture, int side);

// Reads the picture at `path` (PNG, JPEG, BMP, GIF, TIFF or WebP, by content) through the imaging
// layer at a reduced size and makes its small copy, so memory stays near one row whatever the
// picture's size (see ReadSmallCopy). Only a regular file is read: a pipe, device or socket is
// refused at once, never waited on. A failure reads as every program words it. Stops early,
// with a failure, once `stop` is requested.
PictureThumbnail MakeThumbnail(const QString& path, int side = kThumbnailSide,
                               std::stop_token stop = {},
                               long long whole_read_pixel_limit = kWholeReadPixelLimit);

}  // namespace kestrova
