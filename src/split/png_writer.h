#pragma once

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace kestrova {

// Rows of 8-bit RGB pixels owned by someone else; `stride` bytes from one row to the next, so a
// cell can be written straight out of a wider band of the picture.
struct RgbView {
  const std::uint8_t* pixels = nullptr;
  int width = 0;
  int height = 0;
  std::ptrdiff_t stride = 0;
};

// The encoders the writer knows, looked up by MIME type.
enum class ImageEncoder { kPng };

// True, with the encoder in `encoder` when given, for a MIME type we can write; letter case does
// not matter ("IMAGE/PNG" finds the PNG encoder). Any other type finds nothing.
bool FindEncoderClsid(const QString& mime_type, ImageEncoder* encoder = nullptr);

// The filter every row gets before compression, by its PNG filter type.
enum class PngFilter : std::uint8_t { kNone = 0, kSub = 1, kUp = 2, kAverage = 3, kPaeth = 4 };

// How the PNG writer compresses.
struct PngCompression {
  int level;  // ISA-L's deflate level, 0-3
  PngFilter filter;
};
// Chosen by measuring split pictures (bench/split_bench.sh): ISA-L's level 1 writes photographs,
// pictures with transparency and drawn pictures within a few percent of zlib's smallest fast
// settings, three to six times as fast; the "average" filter keeps photographs 3 % smaller than
// "up" at the same speed.
PngCompression DefaultPngCompression();

struct PngWriteResult {
  bool ok = false;
  QString reason;  // why the file was not written
};

// Writes `picture` as an 8-bit RGB PNG file. The file is written under a temporary name in the
// same folder and renamed into place, so `file_name` is either the complete new picture or left
// as it was (an existing file is replaced); nothing half-written is left behind. A colour
// profile, when given, is stored with the picture (an RGB profile; the caller checks).
PngWriteResult WritePngFile(const RgbView& picture, const QString& file_name,
                            const PngCompression& compression = DefaultPngCompression(),
                            const QByteArray& icc_profile = {});

// Writes the picture as a file of the given MIME type; false when the type has no encoder or the
// file could not be written.
bool SaveBitmapToFile(const RgbView& bitmap, const QString& file_name, const QString& mime_type);

// The same PNG in memory, for the start-up check; empty on failure.
QByteArray EncodePng(const RgbView& picture,
                     const PngCompression& compression = DefaultPngCompression());

}  // namespace kestrova
