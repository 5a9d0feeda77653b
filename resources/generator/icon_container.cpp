#include "icon_container.h"

namespace kestrova::assets {

namespace {

void PutU8(QByteArray& out, quint8 value) {
  out.append(static_cast<char>(value));
}

void PutU16(QByteArray& out, quint16 value) {
  PutU8(out, value & 0xFF);
  PutU8(out, value >> 8);
}

void PutU32(QByteArray& out, quint32 value) {
  PutU16(out, value & 0xFFFF);
  PutU16(out, value >> 16);
}

// The DIB of one picture: header, colour rows bottom-up in BGRA, then the 1-bit AND mask.
// The mask marks as transparent whatever is less than half opaque, so readers that ignore the
// alpha channel still get a sensible outline.
QByteArray EncodeDib(const QImage& source) {
  const QImage image = source.convertToFormat(QImage::Format_ARGB32);
  const int width = image.width();
  const int height = image.height();
  const int mask_stride = ((width + 31) / 32) * 4;

  QByteArray out;
  PutU32(out, 40);
  PutU32(out, static_cast<quint32>(width));
  PutU32(out, static_cast<quint32>(height * 2));  // colour rows plus mask rows
  PutU16(out, 1);                                 // planes
  PutU16(out, 32);                                // bits per pixel
  PutU32(out, 0);                                 // BI_RGB
  PutU32(out, static_cast<quint32>(width * height * 4 + mask_stride * height));
  PutU32(out, 0);
  PutU32(out, 0);
  PutU32(out, 0);
  PutU32(out, 0);

  for (int y = height - 1; y >= 0; --y) {
    const QRgb* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    for (int x = 0; x < width; ++x) {
      const QRgb pixel = qAlpha(row[x]) == 0 ? 0 : row[x];
      PutU8(out, qBlue(pixel));
      PutU8(out, qGreen(pixel));
      PutU8(out, qRed(pixel));
      PutU8(out, qAlpha(pixel));
    }
  }
  for (int y = height - 1; y >= 0; --y) {
    const QRgb* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    QByteArray mask_row(mask_stride, '\0');
    for (int x = 0; x < width; ++x) {
      if (qAlpha(row[x]) < 128) {
        mask_row[x / 8] = static_cast<char>(mask_row[x / 8] | (0x80 >> (x % 8)));
      }
    }
    out.append(mask_row);
  }
  return out;
}

}  // namespace

QByteArray WriteIconFile(IconFileType type, const QVector<IconPicture>& pictures) {
  QVector<QByteArray> images;
  for (const IconPicture& picture : pictures)
    images.append(EncodeDib(picture.image));

  QByteArray out;
  PutU16(out, 0);
  PutU16(out, static_cast<quint16>(type));
  PutU16(out, static_cast<quint16>(pictures.size()));

  quint32 offset = 6 + 16 * static_cast<quint32>(pictures.size());
  for (int i = 0; i < pictures.size(); ++i) {
    const IconPicture& picture = pictures[i];
    // A width or height of 256 is written as 0.
    PutU8(out, static_cast<quint8>(picture.image.width() & 0xFF));
    PutU8(out, static_cast<quint8>(picture.image.height() & 0xFF));
    PutU8(out, 0);  // no palette
    PutU8(out, 0);
    if (type == IconFileType::kCursor) {
      PutU16(out, static_cast<quint16>(picture.hot_spot.x()));
      PutU16(out, static_cast<quint16>(picture.hot_spot.y()));
    } else {
      PutU16(out, 1);   // planes
      PutU16(out, 32);  // bits per pixel
    }
    PutU32(out, static_cast<quint32>(images[i].size()));
    PutU32(out, offset);
    offset += static_cast<quint32>(images[i].size());
  }
  for (const QByteArray& image : images)
    out.append(image);
  return out;
}

}  // namespace kestrova::assets
