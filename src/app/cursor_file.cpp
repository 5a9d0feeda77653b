#include "cursor_file.h"

#include "raised_error.h"

#include <QFile>
#include <QFileInfo>
#include <QPixmap>

namespace kestrova {

namespace {

constexpr int kIconType = 1;
constexpr int kCursorType = 2;
constexpr qint64 kDirectoryEntrySize = 16;
constexpr qint64 kBitmapInfoHeaderSize = 40;
// No real pointer file comes near this; anything larger is not one.
constexpr qint64 kLargestFile = 4 * 1024 * 1024;

quint32 U8(const QByteArray& bytes, qint64 at) {
  return static_cast<quint8>(bytes[at]);
}
quint32 U16(const QByteArray& bytes, qint64 at) {
  return U8(bytes, at) | U8(bytes, at + 1) << 8;
}
quint32 U32(const QByteArray& bytes, qint64 at) {
  return U16(bytes, at) | U16(bytes, at + 2) << 16;
}

// A DIB stored in an icon: header, palette, colour rows and AND-mask rows, both bottom-up, the
// height in the header counting both.
std::optional<QImage> DecodeDib(const QByteArray& dib) {
  if (dib.size() < kBitmapInfoHeaderSize)
    return std::nullopt;
  const qint64 header_size = U32(dib, 0);
  const qint64 width = static_cast<qint32>(U32(dib, 4));
  const qint64 double_height = static_cast<qint32>(U32(dib, 8));
  const int bits = static_cast<int>(U16(dib, 14));
  const quint32 compression = U32(dib, 16);
  const qint64 colours_used = U32(dib, 32);
  if (header_size < kBitmapInfoHeaderSize || header_size > dib.size())
    return std::nullopt;
  if (width < 1 || width > 256 || double_height < 2 || double_height > 512 ||
      double_height % 2 != 0) {
    return std::nullopt;
  }
  if (compression != 0)
    return std::nullopt;  // only uncompressed rows occur in these files
  if (bits != 1 && bits != 4 && bits != 8 && bits != 24 && bits != 32)
    return std::nullopt;

  const qint64 height = double_height / 2;
  const qint64 palette_size = bits <= 8 ? (colours_used != 0 ? colours_used : 1LL << bits) : 0;
  if (palette_size > (1LL << bits))
    return std::nullopt;
  const qint64 palette_at = header_size;
  const qint64 colour_at = palette_at + palette_size * 4;
  const qint64 colour_stride = ((width * bits + 31) / 32) * 4;
  const qint64 mask_at = colour_at + colour_stride * height;
  const qint64 mask_stride = ((width + 31) / 32) * 4;
  // A 32-bit picture carries its own alpha, so some writers leave its mask out.
  const bool has_mask = mask_at + mask_stride * height <= dib.size();
  if (mask_at > dib.size() || (!has_mask && bits != 32))
    return std::nullopt;

  auto colour_of = [&](qint64 row_at, qint64 x) -> QRgb {
    switch (bits) {
      case 32:
        return qRgba(U8(dib, row_at + x * 4 + 2), U8(dib, row_at + x * 4 + 1),
                     U8(dib, row_at + x * 4), U8(dib, row_at + x * 4 + 3));
      case 24:
        return qRgb(U8(dib, row_at + x * 3 + 2), U8(dib, row_at + x * 3 + 1),
                    U8(dib, row_at + x * 3));
      default: {
        const qint64 bit = x * bits;
        const quint32 byte = U8(dib, row_at + bit / 8);
        const qint64 index = (byte >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
        if (index >= palette_size)
          return qRgb(0, 0, 0);
        const qint64 entry = palette_at + index * 4;
        return qRgb(U8(dib, entry + 2), U8(dib, entry + 1), U8(dib, entry));
      }
    }
  };

  bool uses_alpha = false;
  if (bits == 32) {
    for (qint64 at = colour_at + 3; at < mask_at && !uses_alpha; at += 4) {
      uses_alpha = U8(dib, at) != 0;
    }
  }

  QImage image(static_cast<int>(width), static_cast<int>(height), QImage::Format_ARGB32);
  for (qint64 y = 0; y < height; ++y) {
    const qint64 stored_row = height - 1 - y;
    const qint64 row_at = colour_at + stored_row * colour_stride;
    const qint64 mask_row_at = mask_at + stored_row * mask_stride;
    QRgb* line = reinterpret_cast<QRgb*>(image.scanLine(static_cast<int>(y)));
    for (qint64 x = 0; x < width; ++x) {
      QRgb pixel = colour_of(row_at, x);
      if (!uses_alpha) {
        // Without alpha the mask decides. A masked pixel with colour would invert the screen,
        // which a pointer picture cannot show; it stays transparent.
        const bool masked = has_mask && ((U8(dib, mask_row_at + x / 8) >> (7 - x % 8)) & 1) != 0;
        pixel = masked ? qRgba(0, 0, 0, 0) : (pixel | 0xFF000000u);
      }
      line[x] = pixel;
    }
  }
  return image;
}

}  // namespace

std::optional<CursorPicture> ReadCursorPicture(const QByteArray& bytes) {
  if (bytes.size() < 6 || U16(bytes, 0) != 0)
    return std::nullopt;
  const int type = static_cast<int>(U16(bytes, 2));
  const qint64 count = U16(bytes, 4);
  if ((type != kIconType && type != kCursorType) || count == 0)
    return std::nullopt;
  if (6 + count * kDirectoryEntrySize > bytes.size())
    return std::nullopt;

  qint64 chosen = 6;
  for (qint64 i = 0; i < count; ++i) {
    const qint64 entry = 6 + i * kDirectoryEntrySize;
    if (U8(bytes, entry) == 32 && U8(bytes, entry + 1) == 32) {
      chosen = entry;
      break;
    }
  }
  const qint64 size = U32(bytes, chosen + 8);
  const qint64 offset = U32(bytes, chosen + 12);
  if (size == 0 || offset + size > bytes.size())
    return std::nullopt;
  const QByteArray data = bytes.mid(offset, size);

  static const QByteArray kPngSignature("\x89PNG\r\n\x1a\n", 8);
  QImage image;
  if (data.startsWith(kPngSignature)) {
    image = QImage::fromData(data, "PNG").convertToFormat(QImage::Format_ARGB32);
    if (image.isNull())
      return std::nullopt;
  } else {
    std::optional<QImage> decoded = DecodeDib(data);
    if (!decoded)
      return std::nullopt;
    image = *decoded;
  }

  QPoint hot_spot(image.width() / 2, image.height() / 2);
  if (type == kCursorType) {
    hot_spot =
        QPoint(static_cast<int>(U16(bytes, chosen + 4)), static_cast<int>(U16(bytes, chosen + 6)));
    // A hot spot off the picture cannot be shown; the nearest pixel on it is meant.
    hot_spot.setX(std::min(hot_spot.x(), image.width() - 1));
    hot_spot.setY(std::min(hot_spot.y(), image.height() - 1));
  }
  return CursorPicture{image, hot_spot};
}

namespace {

// The bytes of a pointer file, at most one more than the largest a pointer file may have; nothing
// when the file cannot be read (a folder cannot be read as a file either).
std::optional<QByteArray> ReadPointerBytes(const QString& path) {
  QFile file(path);
  if (QFileInfo(path).isDir() || !file.open(QIODevice::ReadOnly))
    return std::nullopt;
  QByteArray bytes = file.read(kLargestFile + 1);
  if (file.error() != QFileDevice::NoError)
    return std::nullopt;
  return bytes;
}

std::optional<QCursor> CursorFromBytes(const QByteArray& bytes) {
  if (bytes.size() > kLargestFile)
    return std::nullopt;
  const std::optional<CursorPicture> picture = ReadCursorPicture(bytes);
  if (!picture)
    return std::nullopt;
  return QCursor(QPixmap::fromImage(picture->image), picture->hot_spot.x(), picture->hot_spot.y());
}

}  // namespace

std::optional<QCursor> LoadCursorFile(const QString& path) {
  const std::optional<QByteArray> bytes = ReadPointerBytes(path);
  return bytes ? CursorFromBytes(*bytes) : std::nullopt;
}

QCursor LoadPointerFile(const QString& path) {
  const std::optional<QByteArray> bytes = ReadPointerBytes(path);
  if (!bytes)
    Raise(failure_code::kPathFileAccessError, QStringLiteral("Path/File access error"));
  std::optional<QCursor> cursor = CursorFromBytes(*bytes);
  if (!cursor)
    Raise(failure_code::kInvalidPicture, QStringLiteral("Invalid picture"));
  return *cursor;
}

}  // namespace kestrova
