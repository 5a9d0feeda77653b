#pragma once

// What the converter's tests share: running the real program, and small pictures of every format
// it reads, made with each format's own library (BMP by hand).

#include "test_pictures.h"  // OverWhite

#include <QByteArray>
#include <QImage>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <vector>

#include <sys/resource.h>

struct spng_ctx;

namespace kestrova::testing {

QString ConverterPath();

struct RunResult {
  QProcess::ExitStatus status = QProcess::CrashExit;
  int exit_code = -1;
  QStringList error_lines;
  long peak_memory_kib = 0;  // the largest resident size, from RunConverterMeasured only
};

struct Limits {
  rlim_t address_space = 0;  // 0: no limit
  rlim_t file_size = 0;
};

// False in sanitizer builds, which reserve more address space than any limit leaves.
bool CanLimitAddressSpace();

// Every entry of the folder, hidden ones included, by name.
QStringList FolderEntries(const QString& folder);

// Runs kestrova-jpeg as the split run does, with optional limits on the process.
RunResult RunConverter(const QStringList& arguments, Limits limits = {});

// The same, waited for with wait4() so the program's peak resident memory is known.
RunResult RunConverterMeasured(const QStringList& arguments, rlim_t address_space);

// Converts a copy of `picture` named temp.png in `folder`, as the split run does, measured, and
// prints the converter's peak memory.
RunResult ConvertCopyMeasured(const QString& picture, const QString& folder, rlim_t address_space);

// The picture every fixture shows when upright: 3 x 2 flat blocks of 8 x 8 pixels in six pure
// colours, so no turn or mirror of it looks the same, and JPEG keeps each block's colour.
// With `transparent_block`, the bottom-right block is fully transparent.
QImage UprightPicture(bool transparent_block = false);

// How a camera stores the upright picture under an orientation value (1-8).
QImage StoredForOrientation(const QImage& upright, int orientation);

// A small but valid colour profile for RGB data.
QByteArray TestRgbProfile();

struct JpegOptions {
  int orientation = 0;  // 0: no EXIF
  bool exif_big_endian = true;
  QByteArray icc_profile{};
  bool progressive = false;
  bool arithmetic = false;
  bool scan_per_colour = false;  // baseline, each colour in a scan of its own
  bool grey = false;
  bool cmyk = false;  // Adobe's inverted CMYK
};
QByteArray MakeJpeg(const QImage& picture, const JpegOptions& options = {});

QByteArray MakePng(const QImage& picture, const QByteArray& icc_profile = {});

// Encodes `rows`, in libspng's SPNG_FMT_PNG layout, with the header and chunks set on the
// encoder `context`, which it frees.
QByteArray EncodePng(spng_ctx* context, std::vector<unsigned char> rows);

enum class BmpKind {
  kRgb24,
  kRgb24TopDown,
  kCore24,
  kPalette8,
  kPalette4,
  kRle8,
  kBitfields565,
  kV5Alpha32
};
QByteArray MakeBmp(const QImage& picture, BmpKind kind, const QByteArray& icc_profile = {});

// A GIF of the picture; with `animated` a second, black frame follows the picture.
QByteArray MakeGif(const QImage& picture, bool interlaced = false, bool animated = false);

struct TiffOptions {
  int orientation = 1;
  QByteArray icc_profile{};
  bool alpha = false;
  bool lzw = false;
  bool second_page = false;      // a black second page follows
  int rows_per_strip = 0;        // 0: the whole picture in one strip
  bool separate_planes = false;  // each colour in planes of its own
};
QByteArray MakeTiff(const QImage& picture, const QString& scratch_file,
                    const TiffOptions& options = {});

enum class WebpKind { kLossless, kLossy, kAnimated };
QByteArray MakeWebp(const QImage& picture, WebpKind kind, const QByteArray& icc_profile = {});

// The colour profile a PNG carries in its iCCP chunk, or nothing.
QByteArray PngProfile(const QByteArray& png);

}  // namespace kestrova::testing
