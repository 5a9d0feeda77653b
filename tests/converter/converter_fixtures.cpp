/*
 * Builds the fixtures for the kestrova-jpeg converter's tests: helpers that run the converter as a
 * child process and collect its exit status, standard-error lines and peak memory, and encoders
 * that turn one QImage into JPEG, PNG, BMP, GIF, TIFF and WebP bytes. The picture usually comes
 * from UprightPicture, reshaped by StoredForOrientation for orientation tests. TestRgbProfile
 * supplies ICC bytes that each encoder places in its format's own profile slot. BMP is assembled
 * by hand from the little-endian helpers U16 and U32 and the first-appearance order of Palette,
 * while the other formats go through their libraries. MakeTiff needs a writable scratch path,
 * which it removes after reading the file back.
 */
#include "converter_fixtures.h"

#include "address_space.h"

#include <QDir>
#include <QFile>
#include <QList>
#include <QProcess>
#include <QTransform>
#include <QtEndian>

#include <gif_lib.h>
#include <spng.h>
#include <tiffio.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <sys/resource.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// jpeglib.h needs FILE and size_t declared before it.
#include <jpeglib.h>

namespace kestrova::testing {
namespace {

// Side in pixels of each flat block in UprightPicture, so that picture is 3 x 2 blocks, or 24 x 16
// pixels.
constexpr int kBlock = 8;

// Keeps only the low 16 bits through the quint16 cast, so 0x12345 becomes the bytes 45 23.
QByteArray U16(quint32 value) {
  QByteArray bytes(2, '\0');
  qToLittleEndian<quint16>(quint16(value), bytes.data());
  return bytes;
}

// Four bytes, least significant first, as every multi-byte BMP field is stored.
QByteArray U32(quint32 value) {
  QByteArray bytes(4, '\0');
  qToLittleEndian<quint32>(value, bytes.data());
  return bytes;
}

// The picture's distinct colours (alpha included), in order of first appearance.
QList<QRgb> Palette(const QImage& picture) {
  // The search in contains is linear, so the cost grows with pixels times distinct colours; the
  // order matters because MakeBmp and MakeGif use a colour's position here as its index.
  QList<QRgb> colours;
  for (int y = 0; y < picture.height(); ++y) {
    for (int x = 0; x < picture.width(); ++x) {
      const QRgb colour = picture.pixel(x, y);
      if (!colours.contains(colour)) {
        colours.append(colour);
      }
    }
  }
  return colours;
}

// Returns rows packed at exactly width * 4 bytes, which is the layout libspng and the WebP
// encoders are given; a 24 x 16 picture gives 1536 bytes.
std::vector<unsigned char> Rgba(const QImage& picture) {
  const QImage rgba = picture.convertToFormat(QImage::Format_RGBA8888);
  std::vector<unsigned char> bytes(std::size_t(rgba.width()) * rgba.height() * 4);
  for (int y = 0; y < rgba.height(); ++y) {
    // Copying row by row drops any padding Qt may keep at the end of a scan line.
    std::memcpy(bytes.data() + std::size_t(y) * rgba.width() * 4, rgba.constScanLine(y),
                std::size_t(rgba.width()) * 4);
  }
  return bytes;
}

}  // namespace

QString ConverterPath() {
  // The converter is looked up in the folder named by KESTROVA_PROGRAM_DIR.
  return QDir(qEnvironmentVariable("KESTROVA_PROGRAM_DIR")).filePath("kestrova-jpeg");
}

QStringList FolderEntries(const QString& folder) {
  // Hidden entries are listed so that dot files left in the folder are seen, and sorting by name
  // lets tests compare lists directly.
  return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

// Runs synchronously for up to 120 seconds; a run that takes longer is killed and a default
// RunResult is returned (CrashExit, exit code -1, no lines), so a hang reads as a crash.
RunResult RunConverter(const QStringList& arguments, Limits limits) {
  QProcess process;
  process.setProgram(ConverterPath());
  process.setArguments(arguments);
  // The modifier runs in the child after fork and before exec, so the limits bind the converter
  // only, never the test process; limits is captured by value for that reason.
  process.setChildProcessModifier([limits] {
    // Soft and hard limits are set to the same value, so the converter cannot raise them again;
    // the address-space limit is left out whenever kAddressSpaceLimitPossible is false.
    if (limits.address_space != 0 && kAddressSpaceLimitPossible) {
      const rlimit limit{limits.address_space, limits.address_space};
      setrlimit(RLIMIT_AS, &limit);
    }
    if (limits.file_size != 0) {
      const rlimit limit{limits.file_size, limits.file_size};
      setrlimit(RLIMIT_FSIZE, &limit);
      // A write past the limit then fails with EFBIG instead of killing the program.
      std::signal(SIGXFSZ, SIG_IGN);
    }
  });
  process.start();
  RunResult result;
  if (!process.waitForFinished(120000)) {
    process.kill();
    process.waitForFinished();
    return result;
  }
  result.status = process.exitStatus();
  result.exit_code = process.exitCode();
  // Only standard error is kept, split into non-empty lines; standard output is not read.
  const QString error = QString::fromLocal8Bit(process.readAllStandardError());
  result.error_lines = error.split('\n', Qt::SkipEmptyParts);
  return result;
}

bool CanLimitAddressSpace() {
  return kAddressSpaceLimitPossible;
}

// Runs converter_peak_memory from KESTROVA_TEST_HELPER_DIR with the arguments limit, converter
// path and then the converter's own arguments; the helper prints the peak in KiB on standard
// output.
RunResult RunConverterMeasured(const QStringList& arguments, rlim_t address_space) {
  // The helper runs the converter as its own child, so the peak it reads belongs to the
  // converter alone rather than also to the pages this test process had when it forked.
  QProcess process;
  process.setProgram(
      QDir(qEnvironmentVariable("KESTROVA_TEST_HELPER_DIR")).filePath("converter_peak_memory"));
  // Where address-space limits cannot be used, 0 is passed so the helper sets none and the
  // measurement still happens.
  const rlim_t limit = kAddressSpaceLimitPossible ? address_space : 0;
  process.setArguments(QStringList{QString::number(limit), ConverterPath()} + arguments);
  process.start();
  RunResult result;
  // A timeout of -1 waits without end; false here means the helper did not start or could not be
  // waited for, and the default RunResult is returned.
  if (!process.waitForFinished(-1)) {
    return result;
  }
  result.status = process.exitStatus();
  result.exit_code = process.exitCode();
  result.error_lines =
      QString::fromLocal8Bit(process.readAllStandardError()).split('\n', Qt::SkipEmptyParts);
  // A non-numeric or empty output makes toLong return 0.
  result.peak_memory_kib = QString::fromLatin1(process.readAllStandardOutput()).trimmed().toLong();
  return result;
}

RunResult ConvertCopyMeasured(const QString& picture, const QString& folder, rlim_t address_space) {
  const QString input = QDir(folder).filePath("temp.png");
  // QFile::copy does not overwrite, so an existing temp.png in the folder makes this fail and
  // return a default RunResult.
  if (!QFile::copy(picture, input)) {
    return {};
  }
  const RunResult run = RunConverterMeasured({"-out", "jpeg", input}, address_space);
  qInfo("peak memory %ld KiB", run.peak_memory_kib);
  return run;
}

// The block index is row * 3 + column; for pixel (17, 9) it is (9 / 8) * 3 + 17 / 8 = 5, the
// bottom-right cyan block that transparent_block affects.
QImage UprightPicture(bool transparent_block) {
  static const QRgb kColours[6] = {qRgb(255, 0, 0),   qRgb(0, 255, 0),   qRgb(0, 0, 255),
                                   qRgb(255, 255, 0), qRgb(255, 0, 255), qRgb(0, 255, 255)};
  // ARGB32 is not premultiplied, so the masked block keeps its RGB values with alpha 0.
  QImage picture(3 * kBlock, 2 * kBlock, QImage::Format_ARGB32);
  for (int y = 0; y < picture.height(); ++y) {
    for (int x = 0; x < picture.width(); ++x) {
      const int block = (y / kBlock) * 3 + x / kBlock;
      const QRgb colour = kColours[block];
      // Masking with 0x00ffffff clears only alpha, turning qRgb(0, 255, 255) into 0x0000ffff.
      picture.setPixel(x, y, transparent_block && block == 5 ? (colour & 0x00ffffff) : colour);
    }
  }
  return picture;
}

// Returns the image a camera would store so that applying the orientation's display transform
// shows the upright picture; 1 and any value outside 2 to 8 return it unchanged, and 5 to 8 swap
// width and height, so 24 x 16 becomes 16 x 24.
QImage StoredForOrientation(const QImage& upright, int orientation) {
  // Qt turns clockwise for positive angles (y grows downwards).
  const QTransform quarter = QTransform().rotate(90);
  switch (orientation) {
    case 2:
      return upright.mirrored(true, false);
    case 3:
      return upright.mirrored(true, true);
    case 4:
      return upright.mirrored(false, true);
    case 5:  // shown mirrored along the main diagonal
      return upright.transformed(quarter).mirrored(true, false);
    case 6:  // shown turned a quarter clockwise
      return upright.transformed(QTransform().rotate(-90));
    case 7:  // shown mirrored along the other diagonal
      return upright.transformed(quarter).mirrored(false, true);
    case 8:  // shown turned a quarter anticlockwise
      return upright.transformed(quarter);
    default:
      return upright;
  }
}

// Lays out a 128-byte header, a tag count, a table of 12-byte entries (signature, offset, size)
// and then the element data, all big-endian.
QByteArray TestRgbProfile() {
  // A small matrix profile: sRGB's primaries seen from D50, with a plain 2.2 gamma.
  auto be32 = [](quint32 v) {
    QByteArray b(4, '\0');
    qToBigEndian<quint32>(v, b.data());
    return b;
  };
  // Signed 16.16 fixed point rounded to nearest: 1.0 becomes 65536 and 0.9642 becomes 63190.
  auto fixed = [&](double v) { return be32(quint32(qint32(v * 65536.0 + 0.5))); };
  auto xyz = [&](double x, double y, double z) {
    // Each XYZ element is a 4-byte type signature, 4 zero bytes and three fixed numbers, 20 bytes
    // in all.
    return QByteArray("XYZ \0\0\0\0", 8) + fixed(x) + fixed(y) + fixed(z);
  };
  const QList<std::pair<const char*, QByteArray>> elements = {
      {"wtpt", xyz(0.9642, 1.0, 0.8249)},
      {"rXYZ", xyz(0.4361, 0.2225, 0.0139)},
      {"gXYZ", xyz(0.3851, 0.7169, 0.0971)},
      {"bXYZ", xyz(0.1431, 0.0606, 0.7141)},
      {"rTRC", QByteArray("curv\0\0\0\0\0\0\0\1\2\x33\0\0", 16)}};
  // The count is elements.size() + 2, here 7, because gTRC and bTRC get table entries without data
  // of their own.
  QByteArray table = be32(quint32(elements.size() + 2));
  QByteArray data;
  // The first element starts after the header, the count and all 7 entries: 128 + 4 + 84 = 216.
  const quint32 data_start = 128 + 4 + 12 * quint32(elements.size() + 2);
  for (const auto& [tag, element] : elements) {
    // The offset uses data.size() before this element is appended, so each entry points where its
    // element will land.
    table +=
        QByteArray(tag) + be32(data_start + quint32(data.size())) + be32(quint32(element.size()));
    // The three curves share one element.
    if (QByteArray(tag) == "rTRC") {
      for (const char* same : {"gTRC", "bTRC"}) {
        table += QByteArray(same) + be32(data_start + quint32(data.size())) +
                 be32(quint32(element.size()));
      }
    }
    // Data grows by 4 * 20 + 16 = 96 bytes in all.
    data += element;
  }
  QByteArray header(128, '\0');
  // The first header field is the whole profile's size: 128 + 88 + 96 = 312 bytes.
  qToBigEndian<quint32>(quint32(128 + table.size() + data.size()), header.data());
  qToBigEndian<quint32>(0x02100000, header.data() + 8);
  std::memcpy(header.data() + 12, "mntrRGB XYZ ", 12);
  std::memcpy(header.data() + 36, "acsp", 4);
  // The 12 bytes at offset 68 repeat the white point used in wtpt.
  header.replace(68, 12, fixed(0.9642) + fixed(1.0) + fixed(0.8249));
  return header + table + data;
}

// Builds the JPEG in memory through jpeg_mem_dest; with jpeg_std_error a fatal libjpeg error ends
// the process rather than returning.
QByteArray MakeJpeg(const QImage& picture, const JpegOptions& options) {
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = JDIMENSION(picture.width());
  info.image_height = JDIMENSION(picture.height());
  // cmyk wins over grey when both are set.
  info.input_components = options.cmyk ? 4 : options.grey ? 1 : 3;
  info.in_color_space = options.cmyk ? JCS_CMYK : options.grey ? JCS_GRAYSCALE : JCS_RGB;
  // jpeg_set_defaults reads in_color_space, so the colour space and component count must be set
  // before it.
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 95, TRUE);
  // Every component is sampled 1 x 1, so there is no chroma subsampling and each 8 x 8 block of
  // the picture is one block in every component.
  for (int i = 0; i < info.num_components; ++i) {
    info.comp_info[i].h_samp_factor = 1;
    info.comp_info[i].v_samp_factor = 1;
  }
  if (options.progressive) {
    jpeg_simple_progression(&info);
  }
  info.arith_code = options.arithmetic ? TRUE : FALSE;
  // Declared outside the if so the scan list outlives jpeg_start_compress and the scanline writes,
  // which read it.
  std::array<jpeg_scan_info, 3> scans{};
  if (options.scan_per_colour) {
    for (int i = 0; i < 3; ++i) {
      // One component per scan covering coefficients 0 to 63 with no successive approximation, so
      // each colour is coded completely in its own sequential scan.
      scans[i] = {1, {i}, 0, 63, 0, 0};
    }
    info.scan_info = scans.data();
    info.num_scans = 3;
  }
  jpeg_start_compress(&info, TRUE);
  // Markers must be written after jpeg_start_compress and before the first scanline.
  if (options.orientation != 0) {
    // "Exif\0\0", a TIFF header and one directory holding only the orientation.
    const bool big = options.exif_big_endian;
    auto u16 = [big](quint32 v) {
      QByteArray b(2, '\0');
      big ? qToBigEndian<quint16>(quint16(v), b.data())
          : qToLittleEndian<quint16>(quint16(v), b.data());
      return b;
    };
    auto u32 = [big](quint32 v) {
      QByteArray b(4, '\0');
      big ? qToBigEndian<quint32>(v, b.data()) : qToLittleEndian<quint32>(v, b.data());
      return b;
    };
    // After the six-byte signature comes a TIFF header: byte order, 42, and the offset 8 to the
    // only directory.
    QByteArray exif = QByteArray("Exif\0\0", 6) + QByteArray(big ? "MM" : "II") + u16(42) + u32(8);
    // One entry: tag 0x0112, type 3 (16-bit), count 1, and the value left-aligned in the four-byte
    // value field, hence the trailing u16(0).
    exif += u16(1) + u16(0x0112) + u16(3) + u32(1) + u16(quint32(options.orientation)) + u16(0);
    // A next-directory offset of 0 ends the chain; the whole segment is 32 bytes.
    exif += u32(0);
    // JPEG_APP0 + 1 is the APP1 marker that carries EXIF.
    jpeg_write_marker(&info, JPEG_APP0 + 1, reinterpret_cast<const JOCTET*>(exif.constData()),
                      unsigned(exif.size()));
  }
  if (!options.icc_profile.isEmpty()) {
    // jpeg_write_icc_profile spreads the profile over as many APP2 markers as its size needs.
    jpeg_write_icc_profile(&info, reinterpret_cast<const JOCTET*>(options.icc_profile.constData()),
                           unsigned(options.icc_profile.size()));
  }
  // Sized for four components, the most any mode uses; only width * input_components bytes are
  // passed on.
  std::vector<unsigned char> row(std::size_t(picture.width()) * 4);
  for (int y = 0; y < picture.height(); ++y) {
    for (int x = 0; x < picture.width(); ++x) {
      const QRgb p = picture.pixel(x, y);
      unsigned char* out = row.data() + std::size_t(x) * info.input_components;
      if (options.grey) {
        out[0] = static_cast<unsigned char>(qGray(p));
      } else {
        out[0] = static_cast<unsigned char>(qRed(p));
        out[1] = static_cast<unsigned char>(qGreen(p));
        out[2] = static_cast<unsigned char>(qBlue(p));
        if (options.cmyk) {
          // Inverted CMYK with no black ink: the stored values are the RGB values themselves.
          out[3] = 255;
        }
      }
    }
    JSAMPROW rows = row.data();
    jpeg_write_scanlines(&info, &rows, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  // The buffer was allocated by the library for the caller, so it is freed once copied.
  QByteArray jpeg(reinterpret_cast<const char*>(buffer), qsizetype(size));
  std::free(buffer);
  return jpeg;
}

// Writes 8-bit RGBA without interlacing; EncodePng does the encoding and frees the context.
QByteArray MakePng(const QImage& picture, const QByteArray& icc_profile) {
  spng_ctx* context = spng_ctx_new(SPNG_CTX_ENCODER);
  spng_set_option(context, SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr header{std::uint32_t(picture.width()),
                   std::uint32_t(picture.height()),
                   8,
                   SPNG_COLOR_TYPE_TRUECOLOR_ALPHA,
                   0,
                   0,
                   0};
  spng_set_ihdr(context, &header);
  // The copy exists because spng_iccp wants a non-const pointer; it stays alive until EncodePng
  // has returned.
  QByteArray profile = icc_profile;
  if (!profile.isEmpty()) {
    spng_iccp iccp{};
    std::strcpy(iccp.profile_name, "test");
    iccp.profile_len = std::size_t(profile.size());
    iccp.profile = profile.data();
    spng_set_iccp(context, &iccp);
  }
  return EncodePng(context, Rgba(picture));
}

// Takes rows by value so callers can move them in; on an encoding error the result is empty, and
// the context is freed either way.
QByteArray EncodePng(spng_ctx* context, std::vector<unsigned char> rows) {
  int error =
      spng_encode_image(context, rows.data(), rows.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
  QByteArray png;
  if (error == 0) {
    std::size_t size = 0;
    // The buffer passes to the caller, hence the free after copying.
    void* buffer = spng_get_png_buffer(context, &size, &error);
    png = QByteArray(static_cast<const char*>(buffer), qsizetype(size));
    std::free(buffer);
  }
  spng_ctx_free(context);
  return png;
}

// Writes a 14-byte file header, an info header of 12, 40 or 124 bytes, optional masks or palette,
// the pixel rows and finally any profile; rows are stored bottom-up except for kRgb24TopDown.
QByteArray MakeBmp(const QImage& picture, BmpKind kind, const QByteArray& icc_profile) {
  const int width = picture.width();
  const int height = picture.height();
  const QList<QRgb> colours = Palette(picture);
  const bool paletted =
      kind == BmpKind::kPalette8 || kind == BmpKind::kPalette4 || kind == BmpKind::kRle8;
  const int bits = kind == BmpKind::kPalette4       ? 4
                   : paletted                       ? 8
                   : kind == BmpKind::kBitfields565 ? 16
                   : kind == BmpKind::kV5Alpha32    ? 32
                                                    : 24;
  const bool top_down = kind == BmpKind::kRgb24TopDown;
  const int header_size = kind == BmpKind::kCore24 ? 12 : kind == BmpKind::kV5Alpha32 ? 124 : 40;
  // Compression 1 is run-length for 8-bit indices and 3 means bit-field masks; everything else is
  // uncompressed.
  const quint32 compression = kind == BmpKind::kRle8                                          ? 1
                              : kind == BmpKind::kBitfields565 || kind == BmpKind::kV5Alpha32 ? 3
                                                                                              : 0;

  QByteArray extra;  // masks after a 40-byte header, then the palette
  if (kind == BmpKind::kBitfields565) {
    // Masks for 16-bit pixels: red in the top 5 bits, green in the middle 6, blue in the low 5.
    extra += U32(0xf800) + U32(0x07e0) + U32(0x001f);
  }
  if (paletted) {
    // kPalette4 always writes 16 entries, padding with zero; the 8-bit kinds write exactly the
    // picture's colours, each as blue, green, red, 0.
    const int entries = kind == BmpKind::kPalette4 ? 16 : int(colours.size());
    for (int i = 0; i < entries; ++i) {
      const QRgb c = i < colours.size() ? colours[i] : 0;
      extra += char(qBlue(c));
      extra += char(qGreen(c));
      extra += char(qRed(c));
      extra += '\0';
    }
  }

  QByteArray pixels;
  // Rows are padded to a multiple of 4 bytes: a width of 24 gives 72 bytes at 24 bits and 12 bytes
  // at 4 bits.
  const int stride = (width * bits + 31) / 32 * 4;
  for (int i = 0; i < height; ++i) {
    // In bottom-up order the first stored row is the picture's last.
    const int y = top_down ? i : height - 1 - i;
    if (kind == BmpKind::kRle8) {
      int x = 0;
      // Encoded as (count, index) pairs with runs capped at 255 because the count is one byte; an
      // UprightPicture row becomes three pairs such as (8, 0) (8, 1) (8, 2), and these rows are
      // not padded to the stride.
      while (x < width) {
        const int index = int(colours.indexOf(picture.pixel(x, y)));
        int run = 1;
        while (x + run < width && run < 255 && picture.pixel(x + run, y) == picture.pixel(x, y)) {
          ++run;
        }
        pixels += char(run);
        pixels += char(index);
        x += run;
      }
      pixels += QByteArray("\0\0", 2);  // end of line
      continue;
    }
    QByteArray row(stride, '\0');
    for (int x = 0; x < width; ++x) {
      const QRgb p = picture.pixel(x, y);
      switch (bits) {
        case 4:
          // Even x goes in the high nibble: indices 2 then 5 make the byte 0x25.
          row[x / 2] = char(row[x / 2] | (colours.indexOf(p) << (x % 2 == 0 ? 4 : 0)));
          break;
        case 8:
          row[x] = char(colours.indexOf(p));
          break;
        case 16: {
          // Pure red (255, 0, 0) packs to 31 << 11 = 0xf800, matching the red mask.
          const quint32 v = ((qRed(p) >> 3) << 11) | ((qGreen(p) >> 2) << 5) | (qBlue(p) >> 3);
          qToLittleEndian<quint16>(quint16(v), row.data() + x * 2);
          break;
        }
        case 24:
          row[x * 3] = char(qBlue(p));
          row[x * 3 + 1] = char(qGreen(p));
          row[x * 3 + 2] = char(qRed(p));
          break;
        case 32:
          // Stored little-endian, 0xAARRGGBB lands as blue, green, red, alpha, the order the V5
          // masks below describe.
          qToLittleEndian<quint32>(quint32(p), row.data() + x * 4);  // 0xAARRGGBB
          break;
      }
    }
    pixels += row;
  }
  if (kind == BmpKind::kRle8) {
    pixels += QByteArray("\0\1", 2);  // end of picture
  }

  QByteArray info;
  if (header_size == 12) {
    // The 12-byte core header has 16-bit width and height, one plane, 24 bits and no compression
    // field.
    info = U32(12) + U16(quint32(width)) + U16(quint32(height)) + U16(1) + U16(24);
  } else {
    // Height is negative for top-down rows; the colours-used field is 0 for kPalette4, which a BMP
    // reader takes as 2^4 = 16.
    info = U32(quint32(header_size)) + U32(quint32(width)) +
           U32(quint32(top_down ? -height : height)) + U16(1) + U16(quint32(bits)) +
           U32(compression) + U32(quint32(pixels.size())) + U32(2835) + U32(2835) +
           U32(paletted && kind != BmpKind::kPalette4 ? quint32(colours.size()) : 0) + U32(0);
    if (header_size == 124) {
      // Red, green, blue and alpha masks, then the colour-space type, which says whether a profile
      // is embedded.
      info += U32(0x00ff0000) + U32(0x0000ff00) + U32(0x000000ff) + U32(0xff000000);
      info += U32(icc_profile.isEmpty() ? 0x73524742 : 0x4d424544);  // "sRGB" or "MBED"
      info += QByteArray(36 + 12, '\0');                             // end points, gamma
      info += U32(4);                                                // intent
      // The profile follows the pixels; its offset counts from the start of this header.
      const quint32 profile_offset = quint32(header_size + extra.size() + pixels.size());
      info += U32(icc_profile.isEmpty() ? 0 : profile_offset) + U32(quint32(icc_profile.size()));
      info += U32(0);
    }
  }
  // For kPalette4 this is 14 + 40 + 64 = 118.
  const quint32 pixel_offset = quint32(14 + info.size() + extra.size());
  // The file-size field includes the trailing profile.
  QByteArray bmp = "BM" + U32(quint32(pixel_offset + pixels.size() + icc_profile.size())) + U32(0) +
                   U32(pixel_offset);
  return bmp + info + extra + pixels + icc_profile;
}

namespace {

// giflib's output callback: appends to the QByteArray given to EGifOpen and reports every byte
// written.
int WriteGif(GifFileType* gif, const GifByteType* data, int length) {
  static_cast<QByteArray*>(gif->UserData)->append(reinterpret_cast<const char*>(data), length);
  return length;
}

// Writes a graphics control extension with the transparent index and a delay of 50, then a
// full-frame image descriptor without a local colour map, then the pixel rows.
void PutGifFrame(GifFileType* gif, const QImage& picture, const QList<QRgb>& colours,
                 bool interlaced, int transparent) {
  GraphicsControlBlock control{};
  control.DisposalMode = DISPOSAL_UNSPECIFIED;
  control.DelayTime = 50;
  control.TransparentColor = transparent;
  GifByteType extension[4];
  const std::size_t length = EGifGCBToExtension(&control, extension);
  EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, int(length), extension);
  EGifPutImageDesc(gif, 0, 0, picture.width(), picture.height(), interlaced, nullptr);
  QList<int> rows;
  if (interlaced) {
    // EGifPutLine takes rows in stored order, so interlaced frames are fed in the four passes
    // themselves; for 16 rows that is 0, 8, 4, 12, 2, 6, 10, 14, then the odd rows.
    for (const auto& [start, step] : {std::pair{0, 8}, {4, 8}, {2, 4}, {1, 2}}) {
      for (int y = start; y < picture.height(); y += step) {
        rows.append(y);
      }
    }
  } else {
    for (int y = 0; y < picture.height(); ++y) {
      rows.append(y);
    }
  }
  std::vector<GifPixelType> line(std::size_t(picture.width()));
  for (const int y : rows) {
    for (int x = 0; x < picture.width(); ++x) {
      const QRgb p = picture.pixel(x, y);
      // Only fully transparent pixels use the transparent index; every other pixel is looked up
      // with alpha forced opaque, as in MakeGif's table.
      line[std::size_t(x)] =
          GifPixelType(qAlpha(p) == 0 ? transparent : int(colours.indexOf(p | 0xff000000)));
    }
    EGifPutLine(gif, line.data(), picture.width());
  }
}

}  // namespace

// Builds an 8-entry global table of opaque colours, appends black for the second frame and pads
// with white; index 7 is the transparent one, and for UprightPicture's 6 colours plus black it is
// the white padding.
QByteArray MakeGif(const QImage& picture, bool interlaced, bool animated) {
  QList<QRgb> colours;
  for (const QRgb c : Palette(picture)) {
    if (!colours.contains(c | 0xff000000)) {
      colours.append(c | 0xff000000);
    }
  }
  colours.append(qRgb(0, 0, 0));
  while (colours.size() < 8) {
    colours.append(qRgb(255, 255, 255));
  }
  const int transparent = 7;
  GifColorType entries[8];
  for (int i = 0; i < 8; ++i) {
    entries[i] = {GifByteType(qRed(colours[i])), GifByteType(qGreen(colours[i])),
                  GifByteType(qBlue(colours[i]))};
  }
  QByteArray gif_bytes;
  int error = 0;
  GifFileType* gif = EGifOpen(&gif_bytes, &WriteGif, &error);
  // true selects GIF89, which graphics control extensions need.
  EGifSetGifVersion(gif, true);
  ColorMapObject* map = GifMakeMapObject(8, entries);
  // Colour resolution 8 and background index 0, with the 8-entry table as the global map.
  EGifPutScreenDesc(gif, picture.width(), picture.height(), 8, 0, map);
  PutGifFrame(gif, picture, colours, interlaced, transparent);
  if (animated) {
    QImage black(picture.size(), QImage::Format_ARGB32);
    black.fill(qRgb(0, 0, 0));
    PutGifFrame(gif, black, colours, false, transparent);
  }
  EGifCloseFile(gif, &error);
  GifFreeMapObject(map);
  return gif_bytes;
}

QByteArray MakeTiff(const QImage& picture, const QString& scratch_file,
                    const TiffOptions& options) {
  // TIFFOpen writes to a path, so the file goes through scratch_file, which is read back and
  // removed; failure to open it either way returns an empty array.
  TIFF* tiff = TIFFOpen(QFile::encodeName(scratch_file).constData(), "w");
  if (tiff == nullptr) {
    return {};
  }
  auto write_page = [&](const QImage& page, bool with_extras) {
    const int channels = options.alpha ? 4 : 3;
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, std::uint32_t(page.width()));
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, std::uint32_t(page.height()));
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, channels);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG,
                 options.separate_planes ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
    // A zero rows_per_strip puts the whole page in one strip; 16 rows at 5 per strip make 4
    // strips.
    TIFFSetField(
        tiff, TIFFTAG_ROWSPERSTRIP,
        std::uint32_t(options.rows_per_strip > 0 ? options.rows_per_strip : page.height()));
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, options.lzw ? COMPRESSION_LZW : COMPRESSION_NONE);
    if (options.alpha) {
      // Unassociated alpha matches ARGB32's unpremultiplied values.
      const std::uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
      TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, extra);
    }
    // Orientation and profile go only on the first page.
    if (with_extras) {
      TIFFSetField(tiff, TIFFTAG_ORIENTATION, std::uint16_t(options.orientation));
      if (!options.icc_profile.isEmpty()) {
        TIFFSetField(tiff, TIFFTAG_ICCPROFILE, std::uint32_t(options.icc_profile.size()),
                     options.icc_profile.constData());
      }
    }
    std::vector<unsigned char> row(std::size_t(page.width()) * channels);
    // Each plane is written in full before the next; only the first width bytes of row are used
    // here.
    if (options.separate_planes) {
      // One plane after the other, each written a row at a time.
      for (int plane = 0; plane < channels; ++plane) {
        for (int y = 0; y < page.height(); ++y) {
          for (int x = 0; x < page.width(); ++x) {
            const QRgb p = page.pixel(x, y);
            // Index 3, alpha, is reached only when alpha adds a fourth channel.
            const int samples[4] = {qRed(p), qGreen(p), qBlue(p), qAlpha(p)};
            row[std::size_t(x)] = static_cast<unsigned char>(samples[plane]);
          }
          TIFFWriteScanline(tiff, row.data(), std::uint32_t(y), std::uint16_t(plane));
        }
      }
      return;
    }
    for (int y = 0; y < page.height(); ++y) {
      for (int x = 0; x < page.width(); ++x) {
        const QRgb p = page.pixel(x, y);
        unsigned char* out = row.data() + std::size_t(x) * channels;
        out[0] = static_cast<unsigned char>(qRed(p));
        out[1] = static_cast<unsigned char>(qGreen(p));
        out[2] = static_cast<unsigned char>(qBlue(p));
        if (options.alpha) {
          out[3] = static_cast<unsigned char>(qAlpha(p));
        }
      }
      TIFFWriteScanline(tiff, row.data(), std::uint32_t(y), 0);
    }
  };
  write_page(picture, true);
  if (options.second_page) {
    // TIFFWriteDirectory closes the first page's directory and starts the next; TIFFClose writes
    // the last one.
    TIFFWriteDirectory(tiff);
    QImage black(picture.size(), QImage::Format_ARGB32);
    black.fill(qRgb(0, 0, 0));
    write_page(black, false);
  }
  TIFFClose(tiff);
  QFile file(scratch_file);
  if (!file.open(QIODevice::ReadOnly)) {
    return {};
  }
  const QByteArray bytes = file.readAll();
  file.close();
  file.remove();
  return bytes;
}

// Lossless and lossy give a single frame; kAnimated gives the picture then an opaque black frame,
// each 100 ms long. A profile, when given, is added through WebPMux as an ICCP chunk.
QByteArray MakeWebp(const QImage& picture, WebpKind kind, const QByteArray& icc_profile) {
  std::vector<unsigned char> rgba = Rgba(picture);
  const int width = picture.width();
  const int height = picture.height();
  QByteArray bitstream;
  if (kind == WebpKind::kAnimated) {
    WebPAnimEncoderOptions options;
    WebPAnimEncoderOptionsInit(&options);
    WebPAnimEncoder* encoder = WebPAnimEncoderNew(width, height, &options);
    WebPConfig config;
    WebPConfigInit(&config);
    config.lossless = 1;
    std::vector<unsigned char> black(rgba.size(), 0);
    // Sets alpha, every fourth byte from index 3, to 255 so the black frame is opaque.
    for (std::size_t i = 3; i < black.size(); i += 4) {
      black[i] = 255;
    }
    int timestamp = 0;
    for (std::vector<unsigned char>* frame : {&rgba, &black}) {
      WebPPicture page;
      WebPPictureInit(&page);
      page.use_argb = 1;
      page.width = width;
      page.height = height;
      WebPPictureImportRGBA(&page, frame->data(), width * 4);
      WebPAnimEncoderAdd(encoder, &page, timestamp, &config);
      WebPPictureFree(&page);
      timestamp += 100;
    }
    // The closing null frame ends the animation, and its timestamp, 200, sets how long the last
    // frame lasts.
    WebPAnimEncoderAdd(encoder, nullptr, timestamp, nullptr);
    WebPData data;
    WebPDataInit(&data);
    WebPAnimEncoderAssemble(encoder, &data);
    bitstream = QByteArray(reinterpret_cast<const char*>(data.bytes), qsizetype(data.size));
    WebPDataClear(&data);
    WebPAnimEncoderDelete(encoder);
  } else {
    std::uint8_t* output = nullptr;
    const std::size_t size =
        kind == WebpKind::kLossless
            ? WebPEncodeLosslessRGBA(rgba.data(), width, height, width * 4, &output)
            : WebPEncodeRGBA(rgba.data(), width, height, width * 4, 95, &output);
    bitstream = QByteArray(reinterpret_cast<const char*>(output), qsizetype(size));
    WebPFree(output);
  }
  if (icc_profile.isEmpty()) {
    return bitstream;
  }
  // copy_data 1 makes the mux copy the bitstream, so the temporary array may go out of scope.
  WebPMux* mux = WebPMuxCreate(
      std::array{WebPData{reinterpret_cast<const std::uint8_t*>(bitstream.constData()),
                          std::size_t(bitstream.size())}}
          .data(),
      1);
  const WebPData profile{reinterpret_cast<const std::uint8_t*>(icc_profile.constData()),
                         std::size_t(icc_profile.size())};
  WebPMuxSetChunk(mux, "ICCP", &profile, 1);
  WebPData assembled;
  WebPDataInit(&assembled);
  // Assembling wraps the bitstream in the extended container that holds the ICCP chunk.
  WebPMuxAssemble(mux, &assembled);
  QByteArray webp(reinterpret_cast<const char*>(assembled.bytes), qsizetype(assembled.size));
  WebPDataClear(&assembled);
  WebPMuxDelete(mux);
  return webp;
}

// Returns an empty array when the PNG has no iCCP chunk or spng cannot read up to it; the profile
// is copied before the context that owns it is freed.
QByteArray PngProfile(const QByteArray& png) {
  spng_ctx* context = spng_ctx_new(0);
  spng_set_png_buffer(context, png.constData(), std::size_t(png.size()));
  spng_iccp iccp{};
  QByteArray profile;
  if (spng_get_iccp(context, &iccp) == 0) {
    profile = QByteArray(iccp.profile, qsizetype(iccp.profile_len));
  }
  spng_ctx_free(context);
  return profile;
}

}  // namespace kestrova::testing
