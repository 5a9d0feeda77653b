#pragma once

#include <QImage>
#include <QRandomGenerator>

#include <cstdlib>

namespace kestrova::testing {

// Flat blocks in many colours, so every cell of a grid differs from its neighbours.
inline QImage Blocks(int width, int height, int seed) {
  QImage image(width, height, QImage::Format_RGB32);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const int block = (x / 8) * 7 + (y / 8) * 13 + seed * 31;
      image.setPixel(x, y, qRgb((block * 53) % 256, (block * 97) % 256, (block * 151) % 256));
    }
  }
  return image;
}

// Noise compresses badly, so its JPEG and pieces are large.
inline QImage Noise(int width, int height) {
  QImage image(width, height, QImage::Format_RGB32);
  QRandomGenerator random(7);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      image.setPixel(x, y, random.generate() | 0xff000000u);
    }
  }
  return image;
}

// The mean difference per channel between a piece and the same cell of the source picture.
inline double MeanDifference(const QImage& piece, const QImage& source, const QPoint& origin) {
  double sum = 0;
  for (int y = 0; y < piece.height(); ++y) {
    for (int x = 0; x < piece.width(); ++x) {
      const QRgb a = piece.pixel(x, y);
      const QRgb b = source.pixel(origin.x() + x, origin.y() + y);
      sum += std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) +
             std::abs(qBlue(a) - qBlue(b));
    }
  }
  return sum / (3.0 * piece.width() * piece.height());
}

// A colour channel at this alpha laid over white, rounded to the nearest level.
inline int OverWhite(int colour, int alpha) {
  return (colour * alpha + 255 * (255 - alpha) + 127) / 255;
}

// What a reader of the picture sees once its transparent parts lie over white.
inline QImage OverWhite(const QImage& picture) {
  QImage result = picture.convertToFormat(QImage::Format_ARGB32);
  for (int y = 0; y < result.height(); ++y) {
    auto* line = reinterpret_cast<QRgb*>(result.scanLine(y));
    for (int x = 0; x < result.width(); ++x) {
      const int a = qAlpha(line[x]);
      line[x] = qRgb(OverWhite(qRed(line[x]), a), OverWhite(qGreen(line[x]), a),
                     OverWhite(qBlue(line[x]), a));
    }
  }
  return result.convertToFormat(QImage::Format_RGB32);
}

}  // namespace kestrova::testing
