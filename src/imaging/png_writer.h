#pragma once

#include "part_file.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrova {

// Rows of 8-bit RGB pixels owned by someone else; `stride` bytes from one row to the next, so a
// cell can be written straight out of a wider band of the picture.
struct RgbView {
  const std::uint8_t* pixels = nullptr;
  int width = 0;
  int height = 0;
  std::ptrdiff_t stride = 0;
};

// The PNG colour types, by their value in the header.
enum class PngColourType : std::uint8_t {
  kGrey = 0,
  kRgb = 2,
  kPalette = 3,
  kGreyAlpha = 4,
  kRgba = 6
};

// Rows of pixels of any PNG colour type and bit depth, owned by someone else. Below 8 bits each
// sample takes a byte of its own (the writer packs them); 16-bit samples are big-endian, as in
// the file.
struct PngPixels {
  const std::uint8_t* pixels = nullptr;
  int width = 0;
  int height = 0;
  std::ptrdiff_t stride = 0;
  PngColourType colour_type = PngColourType::kRgb;
  int bit_depth = 8;  // 1, 2, 4, 8 or 16, as the colour type allows
};

// Samples per pixel of a colour type.
int PngChannels(PngColourType colour_type);

// One ancillary chunk stored as it is: a four-letter type and its data.
struct PngChunk {
  char type[5] = {};
  QByteArray data;
};

// What goes into the file besides the pixels. `chunks` (gAMA, cHRM, sRGB, sBIT, pHYs, oFFs...)
// are written before the palette, `palette` (PLTE: RGB triples) and `transparency` (tRNS) in
// their places before the picture data.
struct PngExtras {
  QByteArray icc_profile;
  std::vector<PngChunk> chunks;
  QByteArray palette;
  QByteArray transparency;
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
  // Each row of 8 bits a sample and more gets the filter that leaves the smallest sum of its
  // bytes' distances from zero, as libpng chooses; `filter` is then unused. Palette pictures and
  // samples below 8 bits are not filtered, as libpng leaves them.
  bool filter_per_row = false;
  // When 1-9: stock zlib at this level deflates instead of ISA-L, several times slower and, from
  // level 6 on, smaller.
  int zlib_level = 0;
};
// Chosen by measuring split pictures (bench/split_bench.sh): ISA-L's level 1 writes photographs,
// pictures with transparency and drawn pictures within a few percent of zlib's smallest fast
// settings, three to six times as fast; the "average" filter keeps photographs 3 % smaller than
// "up" at the same speed.
PngCompression DefaultPngCompression();
// Pieces as small as libpng makes them by default: its filter chosen row by row and zlib's level 7
// (ISA-L's strongest level leaves drawn and smooth pictures a quarter larger). About five times
// the default's processor time.
PngCompression SmallPngCompression();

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

// The same for pixels of any colour type and bit depth, with their palette, transparency and
// other chunks; false with a reason for a colour type and depth PNG does not allow.
PngWriteResult WritePngFile(const PngPixels& picture, const QString& file_name,
                            const PngCompression& compression, const PngExtras& extras);

// Writes a file whose bytes `encode` hands to the sink it is given (false when encoding failed),
// with the same guarantees as WritePngFile: a temporary name in the same folder renamed into
// place, a read-only file kept, nothing half-written left behind.
PngWriteResult WriteFileWhole(const QString& file_name,
                              const std::function<bool(const FileByteSink& sink)>& encode);

// Writes one PNG file a row at a time, top to bottom, with WritePngFile's guarantees: the file
// appears under its name whole at Finish(), or not at all (also when the writer is dropped
// before). `format` gives the width, height, colour type and depth; its pixels are not used.
class PngFileWriter {
 public:
  PngFileWriter(const QString& file_name, const PngPixels& format,
                const PngCompression& compression, const PngExtras& extras);
  // The same PNG handed to `target` as it is made, for a container to store; Finish() ends the
  // picture, and the target's owner keeps it or drops it.
  PngFileWriter(FileByteSink target, const PngPixels& format, const PngCompression& compression,
                const PngExtras& extras);
  ~PngFileWriter();
  PngFileWriter(const PngFileWriter&) = delete;
  PngFileWriter& operator=(const PngFileWriter&) = delete;

  // The next row, laid out as PngPixels rows are; false once anything failed.
  bool AddRow(const std::uint8_t* row);
  // After the last row: ends the file and gives it its name.
  PngWriteResult Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Compresses strips of rows for PngStripWriters: one for each thread, lent to whichever writer
// has the next strip. Holds the compressor's state and the strip's filtered rows.
class PngStripCompressor {
 public:
  explicit PngStripCompressor(const PngCompression& compression = DefaultPngCompression());
  ~PngStripCompressor();
  PngStripCompressor(const PngStripCompressor&) = delete;
  PngStripCompressor& operator=(const PngStripCompressor&) = delete;

 private:
  friend class PngStripWriter;
  struct State;
  std::unique_ptr<State> state_;
};

// A PNG made a strip of rows at a time, for the many pictures made side by side from the rows of
// one: between strips it holds its last row, the checksum so far and the last few KiB of its
// data, not a compressor. Each strip is compressed by the compressor lent for it, with those KiB
// as the data before it, into IDAT chunks of its own that end on a byte boundary; the file's
// bytes go to the sink given with each strip as they are made. Pictures of 8 and 16 bits a
// sample.
class PngStripWriter {
 public:
  // `format` gives the width, height, colour type and depth; its pixels are not used.
  PngStripWriter(const PngPixels& format, const PngExtras& extras);
  ~PngStripWriter();
  PngStripWriter(const PngStripWriter&) = delete;
  PngStripWriter& operator=(const PngStripWriter&) = delete;

  // The next `count` rows, `stride` bytes apart, laid out as PngPixels rows are; the first strip
  // comes after the file's head, the last (which brings the last row) ends the picture data.
  // False once anything failed: a sink that refused bytes, rows past the picture's end, a
  // format the writer does not take.
  bool AddRows(const std::uint8_t* rows, int count, std::ptrdiff_t stride,
               PngStripCompressor& compressor, const FileByteSink& sink);
  // After the last row: ends the file.
  bool Finish(const FileByteSink& sink);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Writes the picture as a file of the given MIME type; false when the type has no encoder or the
// file could not be written.
bool SaveBitmapToFile(const RgbView& bitmap, const QString& file_name, const QString& mime_type);

// The same PNG in memory, for the start-up check; empty on failure.
QByteArray EncodePng(const RgbView& picture,
                     const PngCompression& compression = DefaultPngCompression());
QByteArray EncodePng(const PngPixels& picture, const PngCompression& compression,
                     const PngExtras& extras);

}  // namespace kestrova
