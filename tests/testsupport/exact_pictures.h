#pragma once

// Pictures held in any PNG layout, written and read back through the engine, for tests that
// compare pixels exactly. The test links kestrova_engine.

#include "picture_reader.h"
#include "png_writer.h"

#include <QDebug>
#include <QString>

#include <cstring>
#include <vector>

namespace kestrova::testing {

// A picture held as its layout says, with detail everywhere so a misplaced pixel shows.
struct Fixture {
  PixelLayout layout;
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;  // unpacked rows
  PngExtras extras;

  std::size_t RowBytes() const { return static_cast<std::size_t>(width) * layout.BytesPerPixel(); }
};

inline Fixture MakeFixture(PngColourType type, int depth, int width, int height,
                           quint32 seed = 977) {
  Fixture fixture{{type, depth}, width, height, {}, {}};
  fixture.pixels.resize(fixture.RowBytes() * height);
  const unsigned max_sample = depth >= 8 ? 255u : (1u << depth) - 1;
  for (std::uint8_t& byte : fixture.pixels) {
    seed = seed * 1664525u + 1013904223u;
    byte = static_cast<std::uint8_t>((seed >> 24) % (max_sample + 1));
  }
  if (type == PngColourType::kPalette) {
    for (unsigned i = 0; i <= max_sample; ++i) {
      fixture.extras.palette.append(static_cast<char>(i * 40));
      fixture.extras.palette.append(static_cast<char>(255 - i * 15));
      fixture.extras.palette.append(static_cast<char>(i * 7));
    }
    fixture.extras.transparency = QByteArray("\x00\x80", 2);
  }
  return fixture;
}

inline bool WriteFixture(const Fixture& fixture, const QString& path) {
  const PngPixels pixels{fixture.pixels.data(),
                         fixture.width,
                         fixture.height,
                         static_cast<std::ptrdiff_t>(fixture.RowBytes()),
                         fixture.layout.colour_type,
                         fixture.layout.bit_depth};
  return WritePngFile(pixels, path, DefaultPngCompression(), fixture.extras).ok;
}

// Reads a picture's rows as the splitter holds them.
inline bool ReadPicture(const QString& path, PictureInfo& info, std::vector<std::uint8_t>& pixels) {
  OpenedSource opened = OpenPicture(path.toStdString());
  if (!opened.reader) {
    qWarning() << path << opened.error.c_str();
    return false;
  }
  info = opened.reader->info();
  const std::size_t row_bytes = static_cast<std::size_t>(info.width) * info.layout.BytesPerPixel();
  pixels.resize(row_bytes * info.height);
  return opened.reader->ReadRows(pixels.data(), static_cast<std::ptrdiff_t>(row_bytes),
                                 info.height) &&
         opened.reader->Finish();
}

// True when the piece holds exactly the fixture's pixels in the rectangle, in its layout.
inline bool PieceMatches(const Fixture& fixture, const QString& piece, int x, int y, int width,
                         int height) {
  PictureInfo info;
  std::vector<std::uint8_t> pixels;
  if (!ReadPicture(piece, info, pixels) || info.layout.colour_type != fixture.layout.colour_type ||
      info.layout.bit_depth != fixture.layout.bit_depth || info.width < width ||
      info.height < height || info.extras.palette != fixture.extras.palette ||
      info.extras.transparency != fixture.extras.transparency) {
    return false;
  }
  const std::size_t pixel_bytes = static_cast<std::size_t>(fixture.layout.BytesPerPixel());
  const std::size_t piece_row_bytes = static_cast<std::size_t>(info.width) * pixel_bytes;
  for (int row = 0; row < height; ++row) {
    if (std::memcmp(pixels.data() + row * piece_row_bytes,
                    fixture.pixels.data() + (y + row) * fixture.RowBytes() + x * pixel_bytes,
                    static_cast<std::size_t>(width) * pixel_bytes) != 0) {
      return false;
    }
  }
  return true;
}

// True when the picture at `path` is the fixture: its size, its layout and every pixel.
inline bool IsFixture(const Fixture& fixture, const QString& path) {
  PictureInfo info;
  std::vector<std::uint8_t> pixels;
  return ReadPicture(path, info, pixels) && info.width == fixture.width &&
         info.height == fixture.height &&
         PieceMatches(fixture, path, 0, 0, fixture.width, fixture.height);
}

}  // namespace kestrova::testing
