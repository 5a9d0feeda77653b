// The converter program kestrova-jpeg, run as the split run runs it: a real process on a PNG in
// a folder of its own, judged by its exit code, its standard error and the files it leaves.

#include "converter_fixtures.h"
#include "picture_to_jpeg.h"
#include "sandbox_dir.h"
#include "test_main.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QProcess>
#include <QRegularExpression>
#include <QtEndian>

#include <spng.h>

#include <QThread>

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <vector>

using kestrova::testing::ConverterPath;
using kestrova::testing::FolderEntries;
using kestrova::testing::Limits;
using kestrova::testing::OverWhite;
using kestrova::testing::RunConverter;
using kestrova::testing::RunResult;
using kestrova::testing::SandboxDir;

namespace {

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// Every failing run gets this much address space at most: a decoder that trusted a hostile
// header would need gigabytes.
constexpr rlim_t kBadInputAddressSpace = 256u << 20;

struct Rgb {
  int r = 0;
  int g = 0;
  int b = 0;
};

// ---- PNG fixtures --------------------------------------------------------------------------

struct PngParts {
  spng_ihdr header{};
  std::optional<spng_plte> palette;
  std::optional<spng_trns> transparency;
};

// Encodes a PNG row by row; row(y) gives row y in libspng's SPNG_FMT_PNG layout (packed samples,
// host-endian 16-bit). Rows are asked for in the order the encoder needs them, so a tall picture
// never has to exist whole.
QByteArray EncodePng(PngParts parts, const std::function<const unsigned char*(std::uint32_t)>& row,
                     std::size_t row_bytes) {
  spng_ctx* context = spng_ctx_new(SPNG_CTX_ENCODER);
  spng_set_option(context, SPNG_ENCODE_TO_BUFFER, 1);
  spng_set_ihdr(context, &parts.header);
  if (parts.palette) {
    spng_set_plte(context, &*parts.palette);
  }
  if (parts.transparency) {
    spng_set_trns(context, &*parts.transparency);
  }
  int error = spng_encode_image(context, nullptr, 0, SPNG_FMT_PNG,
                                SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE);
  while (error == 0) {
    spng_row_info info{};
    error = spng_get_row_info(context, &info);
    if (error == 0) {
      error = spng_encode_row(context, row(info.row_num), row_bytes);
    }
  }
  QByteArray png;
  if (error == SPNG_EOI) {
    std::size_t size = 0;
    void* buffer = spng_get_png_buffer(context, &size, &error);
    png = QByteArray(static_cast<const char*>(buffer), qsizetype(size));
    std::free(buffer);
  }
  spng_ctx_free(context);
  if (png.isEmpty()) {
    qWarning("fixture encoding failed: %s", spng_strerror(error));
  }
  return png;
}

// A 16 x 16 picture of four flat 8 x 8 blocks (so the JPEG keeps each block's colour almost
// exactly), in one colour type and depth, with the colour each block must come out as.
struct Fixture {
  QByteArray png;
  std::array<Rgb, 4> expected;
};

constexpr std::uint32_t kFixtureSide = 16;

Fixture MakeFixture(int colour_type, int depth, bool interlaced, bool with_trns) {
  const int max = (1 << depth) - 1;
  auto to8 = [depth, max](int v) { return depth == 16 ? v >> 8 : v * 255 / max; };
  PngParts parts;
  parts.header = {kFixtureSide,
                  kFixtureSide,
                  std::uint8_t(depth),
                  std::uint8_t(colour_type),
                  0,
                  0,
                  std::uint8_t(interlaced ? SPNG_INTERLACE_ADAM7 : SPNG_INTERLACE_NONE)};
  std::array<std::vector<int>, 4> samples;  // per block, per channel
  std::array<std::array<int, 4>, 4> rgba8{};
  switch (colour_type) {
    case SPNG_COLOR_TYPE_GRAYSCALE: {
      const std::array<int, 4> levels =
          depth == 1 ? std::array{1, 0, 1, 0} : std::array{max, 0, max / 2, max / 3};
      for (int b = 0; b < 4; ++b) {
        samples[b] = {levels[b]};
        const bool keyed = with_trns && levels[b] == 0;
        rgba8[b] = {to8(levels[b]), to8(levels[b]), to8(levels[b]), keyed ? 0 : 255};
      }
      if (with_trns) {
        parts.transparency = spng_trns{};
        parts.transparency->gray = 0;
      }
      break;
    }
    case SPNG_COLOR_TYPE_TRUECOLOR: {
      const std::array<std::array<int, 3>, 4> colours = {
          {{max, 0, 0}, {0, max, 0}, {0, 0, max}, {max / 2, max / 4, max}}};
      for (int b = 0; b < 4; ++b) {
        const auto& c = colours[b];
        samples[b] = {c[0], c[1], c[2]};
        const bool keyed = with_trns && b == 2;
        rgba8[b] = {to8(c[0]), to8(c[1]), to8(c[2]), keyed ? 0 : 255};
      }
      if (with_trns) {
        parts.transparency = spng_trns{};
        parts.transparency->blue = std::uint16_t(max);
      }
      break;
    }
    case SPNG_COLOR_TYPE_INDEXED: {
      const int entries = std::min(4, 1 << depth);
      const std::array<std::array<int, 3>, 4> colours = {
          {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {128, 64, 255}}};
      const std::array<int, 4> alphas = {255, 0, 128, 255};
      parts.palette = spng_plte{};
      parts.palette->n_entries = std::uint32_t(entries);
      if (with_trns) {
        parts.transparency = spng_trns{};
        parts.transparency->n_type3_entries = std::uint32_t(entries);
      }
      for (int i = 0; i < entries; ++i) {
        parts.palette->entries[i] = {std::uint8_t(colours[i][0]), std::uint8_t(colours[i][1]),
                                     std::uint8_t(colours[i][2]), 255};
        if (with_trns) {
          parts.transparency->type3_alpha[i] = std::uint8_t(alphas[i]);
        }
      }
      for (int b = 0; b < 4; ++b) {
        const int index = b % entries;
        samples[b] = {index};
        rgba8[b] = {colours[index][0], colours[index][1], colours[index][2],
                    with_trns ? alphas[index] : 255};
      }
      break;
    }
    case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA: {
      const std::array<std::array<int, 2>, 4> pixels = {
          {{max, max}, {0, max}, {0, 0}, {0, max / 2}}};
      for (int b = 0; b < 4; ++b) {
        const auto& p = pixels[b];
        samples[b] = {p[0], p[1]};
        rgba8[b] = {to8(p[0]), to8(p[0]), to8(p[0]), to8(p[1])};
      }
      break;
    }
    case SPNG_COLOR_TYPE_TRUECOLOR_ALPHA: {
      // The third block is red and fully transparent: it must come out white.
      const std::array<std::array<int, 4>, 4> pixels = {
          {{max, 0, 0, max}, {0, 0, max, max}, {max, 0, 0, 0}, {0, max, 0, max / 2}}};
      for (int b = 0; b < 4; ++b) {
        const auto& p = pixels[b];
        samples[b] = {p[0], p[1], p[2], p[3]};
        rgba8[b] = {to8(p[0]), to8(p[1]), to8(p[2]), to8(p[3])};
      }
      break;
    }
  }

  const int channels = int(samples[0].size());
  const std::size_t row_bytes = (std::size_t(kFixtureSide) * channels * depth + 7) / 8;
  std::vector<unsigned char> image(row_bytes * kFixtureSide, 0);
  for (std::uint32_t y = 0; y < kFixtureSide; ++y) {
    unsigned char* row = image.data() + y * row_bytes;
    for (std::uint32_t x = 0; x < kFixtureSide; ++x) {
      const auto& sample = samples[(y / 8) * 2 + x / 8];
      for (int c = 0; c < channels; ++c) {
        const std::size_t index = std::size_t(x) * channels + c;
        if (depth == 16) {
          const auto value = std::uint16_t(sample[c]);
          std::memcpy(row + index * 2, &value, 2);
        } else if (depth == 8) {
          row[index] = std::uint8_t(sample[c]);
        } else {
          const std::size_t bit = index * depth;
          row[bit / 8] |= std::uint8_t(sample[c] << (8 - depth - bit % 8));
        }
      }
    }
  }

  Fixture fixture;
  fixture.png = EncodePng(
      parts, [&](std::uint32_t y) { return image.data() + y * row_bytes; }, row_bytes);
  for (int b = 0; b < 4; ++b) {
    const auto& p = rgba8[b];
    fixture.expected[b] = {OverWhite(p[0], p[3]), OverWhite(p[1], p[3]), OverWhite(p[2], p[3])};
  }
  return fixture;
}

// ---- Chunk surgery for broken fixtures -----------------------------------------------------

struct Chunk {
  QByteArray type;
  QByteArray data;
};

const QByteArray kSignature("\x89PNG\r\n\x1a\n", 8);

quint32 Crc32(const QByteArray& bytes) {
  quint32 crc = 0xffffffffu;
  for (const char byte : bytes) {
    crc ^= quint8(byte);
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
  }
  return ~crc;
}

QList<Chunk> SplitChunks(const QByteArray& png) {
  QList<Chunk> chunks;
  qsizetype at = kSignature.size();
  while (at + 12 <= png.size()) {
    const quint32 length = qFromBigEndian<quint32>(png.constData() + at);
    chunks.append({png.mid(at + 4, 4), png.mid(at + 8, length)});
    at += 12 + length;
  }
  return chunks;
}

QByteArray ChunkBytes(const Chunk& chunk) {
  QByteArray bytes(4, '\0');
  qToBigEndian<quint32>(quint32(chunk.data.size()), bytes.data());
  bytes += chunk.type + chunk.data;
  QByteArray crc(4, '\0');
  qToBigEndian<quint32>(Crc32(chunk.type + chunk.data), crc.data());
  return bytes + crc;
}

QByteArray JoinChunks(const QList<Chunk>& chunks) {
  QByteArray png = kSignature;
  for (const Chunk& chunk : chunks) {
    png += ChunkBytes(chunk);
  }
  return png;
}

// The offset of the first byte of the first chunk of this type (its length field).
qsizetype ChunkOffset(const QByteArray& png, const char* type) {
  return png.indexOf(QByteArray(type)) - 4;
}

// Rewrites IHDR fields (a negative value keeps the field) with a correct checksum.
QByteArray WithHeader(const QByteArray& png, qint64 width, qint64 height, int depth = -1,
                      int colour_type = -1) {
  QList<Chunk> chunks = SplitChunks(png);
  QByteArray& header = chunks.first().data;
  if (width >= 0) {
    qToBigEndian<quint32>(quint32(width), header.data());
  }
  if (height >= 0) {
    qToBigEndian<quint32>(quint32(height), header.data() + 4);
  }
  if (depth >= 0) {
    header[8] = char(depth);
  }
  if (colour_type >= 0) {
    header[9] = char(colour_type);
  }
  return JoinChunks(chunks);
}

QByteArray WithoutChunk(const QByteArray& png, const QByteArray& type) {
  QList<Chunk> chunks = SplitChunks(png);
  chunks.removeIf([&](const Chunk& chunk) { return chunk.type == type; });
  return JoinChunks(chunks);
}

QByteArray WithFlippedByte(QByteArray png, qsizetype at) {
  png[at] = char(png[at] ^ 0x01);
  return png;
}

// ---- JPEG inspection -----------------------------------------------------------------------

struct JpegLayout {
  bool baseline = false;
  QList<int> sampling;              // per component, 0x11 for no subsampling
  QList<int> luminance_quantizers;  // table 0, in stream order
};

JpegLayout ReadJpegLayout(const QByteArray& jpeg) {
  JpegLayout layout;
  const auto* bytes = reinterpret_cast<const unsigned char*>(jpeg.constData());
  qsizetype at = 2;
  while (at + 4 <= jpeg.size() && bytes[at] == 0xff && bytes[at + 1] != 0xda) {
    const int marker = bytes[at + 1];
    const int length = (bytes[at + 2] << 8) | bytes[at + 3];
    const unsigned char* segment = bytes + at + 4;
    if (marker == 0xc0 || marker == 0xc1 || marker == 0xc2) {
      layout.baseline = marker == 0xc0;
      for (int c = 0; c < segment[5]; ++c) {
        layout.sampling.append(segment[6 + c * 3 + 1]);
      }
    } else if (marker == 0xdb && segment[0] == 0x00) {
      for (int i = 0; i < 64; ++i) {
        layout.luminance_quantizers.append(segment[1 + i]);
      }
    }
    at += 2 + length;
  }
  return layout;
}

// The luminance table of the JPEG standard, scaled the usual way for quality 95.
QList<int> LuminanceQuantizersAtQuality95() {
  static constexpr std::array<int, 64> kStandard = {
      16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
      14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
      18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
      49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
  const int scale = 200 - 2 * 95;
  QList<int> table;
  for (const int value : kStandard) {
    table.append(std::clamp((value * scale + 50) / 100, 1, 255));
  }
  return table;
}

// Mean and largest difference of any channel between two pictures of the same size.
std::pair<double, int> Difference(const QImage& a, const QImage& b) {
  qint64 total = 0;
  int largest = 0;
  for (int y = 0; y < a.height(); ++y) {
    for (int x = 0; x < a.width(); ++x) {
      const QRgb p = a.pixel(x, y);
      const QRgb q = b.pixel(x, y);
      for (const int d : {qRed(p) - qRed(q), qGreen(p) - qGreen(q), qBlue(p) - qBlue(q)}) {
        total += std::abs(d);
        largest = std::max(largest, std::abs(d));
      }
    }
  }
  return {double(total) / (3.0 * a.width() * a.height()), largest};
}

}  // namespace

class TestKestrovaJpeg : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    QVERIFY2(QFile::exists(ConverterPath()), qPrintable(ConverterPath() + " was not built"));
  }

  void convertsEveryFormat_data();
  void convertsEveryFormat();
  void writesBaselineQuality95WithoutSubsampling();
  void refusesBadInput_data();
  void refusesBadInput();
  void refusesBadCommandLine_data();
  void refusesBadCommandLine();
  void failedWriteLeavesNothing();
  void replacesExistingJpeg();
  void inputCutShortWhileReadIsRefused();
  void streamsTallPicturesInBoundedMemory();
  void namesOutputAfterInput_data();
  void namesOutputAfterInput();
  void convertsInMemory();
  void programMatchesInMemoryConversion_data();
  void programMatchesInMemoryConversion();
  void pngSuite_data();
  void pngSuite();
};

void TestKestrovaJpeg::convertsEveryFormat_data() {
  QTest::addColumn<int>("colour_type");
  QTest::addColumn<int>("depth");
  QTest::addColumn<bool>("interlaced");
  QTest::addColumn<bool>("with_trns");
  struct Format {
    int colour_type;
    QList<int> depths;
    bool can_have_trns;
  };
  const QList<Format> formats = {{SPNG_COLOR_TYPE_GRAYSCALE, {1, 2, 4, 8, 16}, true},
                                 {SPNG_COLOR_TYPE_TRUECOLOR, {8, 16}, true},
                                 {SPNG_COLOR_TYPE_INDEXED, {1, 2, 4, 8}, true},
                                 {SPNG_COLOR_TYPE_GRAYSCALE_ALPHA, {8, 16}, false},
                                 {SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, {8, 16}, false}};
  for (const Format& format : formats) {
    for (const int depth : format.depths) {
      for (const bool interlaced : {false, true}) {
        for (const bool with_trns : {false, true}) {
          if (with_trns && !format.can_have_trns) {
            continue;
          }
          QTest::addRow("type %d, %d-bit%s%s", format.colour_type, depth,
                        interlaced ? ", Adam7" : "", with_trns ? ", tRNS" : "")
              << format.colour_type << depth << interlaced << with_trns;
        }
      }
    }
  }
}

void TestKestrovaJpeg::convertsEveryFormat() {
  QFETCH(int, colour_type);
  QFETCH(int, depth);
  QFETCH(bool, interlaced);
  QFETCH(bool, with_trns);
  const Fixture fixture = MakeFixture(colour_type, depth, interlaced, with_trns);
  QVERIFY(!fixture.png.isEmpty());
  SandboxDir sandbox;
  const QString input = sandbox.AddFile("temp.png", fixture.png);

  const RunResult run = RunConverter({"-out", "jpeg", input});
  QCOMPARE(run.status, QProcess::NormalExit);
  QCOMPARE(run.error_lines, QStringList());
  QCOMPARE(run.exit_code, 0);
  QCOMPARE(FolderEntries(sandbox.path()), QStringList({"temp.jpg", "temp.png"}));

  QImage jpeg(sandbox.Path("temp.jpg"), "JPEG");
  QCOMPARE(jpeg.size(), QSize(kFixtureSide, kFixtureSide));
  for (int y = 0; y < int(kFixtureSide); ++y) {
    for (int x = 0; x < int(kFixtureSide); ++x) {
      const Rgb want = fixture.expected[(y / 8) * 2 + x / 8];
      const QRgb got = jpeg.pixel(x, y);
      const int error = std::max({std::abs(qRed(got) - want.r), std::abs(qGreen(got) - want.g),
                                  std::abs(qBlue(got) - want.b)});
      QVERIFY2(error <= 6, qPrintable(QString("pixel %1,%2 is %3, want %4,%5,%6")
                                          .arg(x)
                                          .arg(y)
                                          .arg(QString::number(got & 0xffffff, 16))
                                          .arg(want.r)
                                          .arg(want.g)
                                          .arg(want.b)));
    }
  }
}

void TestKestrovaJpeg::writesBaselineQuality95WithoutSubsampling() {
  SandboxDir sandbox;
  const QString input = sandbox.AddFile(
      "temp.png", MakeFixture(SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8, false, false).png);
  QCOMPARE(RunConverter({"-out", "jpeg", input}).exit_code, 0);
  QFile file(sandbox.Path("temp.jpg"));
  QVERIFY(file.open(QIODevice::ReadOnly));
  const JpegLayout layout = ReadJpegLayout(file.readAll());
  QVERIFY(layout.baseline);
  QCOMPARE(layout.sampling, QList<int>({0x11, 0x11, 0x11}));
  QList<int> quantizers = layout.luminance_quantizers;
  std::sort(quantizers.begin(), quantizers.end());
  QList<int> expected = LuminanceQuantizersAtQuality95();
  std::sort(expected.begin(), expected.end());
  QCOMPARE(quantizers, expected);
}

void TestKestrovaJpeg::refusesBadInput_data() {
  QTest::addColumn<QByteArray>("png");
  QTest::addColumn<bool>("exists");

  const QByteArray rgb = MakeFixture(SPNG_COLOR_TYPE_TRUECOLOR, 8, false, false).png;
  const QByteArray palette = MakeFixture(SPNG_COLOR_TYPE_INDEXED, 8, false, false).png;
  const qsizetype idat = ChunkOffset(rgb, "IDAT");

  QTest::newRow("missing file") << QByteArray() << false;
  QTest::newRow("empty file") << QByteArray() << true;
  QTest::newRow("not a PNG") << QByteArray("GIF89a, not a PNG at all\n") << true;
  QTest::newRow("cut in the signature") << rgb.left(5) << true;
  QTest::newRow("cut in the header") << rgb.left(20) << true;
  QTest::newRow("cut in the image data") << rgb.left(idat + 8 + 10) << true;
  QTest::newRow("cut before the end chunk") << rgb.chopped(12) << true;
  QTest::newRow("cut in the end chunk") << rgb.chopped(3) << true;
  QTest::newRow("bad header checksum") << WithFlippedByte(rgb, 8 + 8 + 13) << true;
  QTest::newRow("bad image data checksum") << WithFlippedByte(rgb, idat + 8 + 5) << true;
  QTest::newRow("width 0") << WithHeader(rgb, 0, -1) << true;
  QTest::newRow("bit depth 3") << WithHeader(rgb, -1, -1, 3) << true;
  QTest::newRow("colour type 5") << WithHeader(rgb, -1, -1, -1, 5) << true;
  QTest::newRow("16-bit palette") << WithHeader(palette, -1, -1, 16) << true;
  QTest::newRow("palette without PLTE") << WithoutChunk(palette, "PLTE") << true;
  QTest::newRow("no image data") << WithoutChunk(rgb, "IDAT") << true;
  QTest::newRow("width 70000") << WithHeader(rgb, 70000, -1) << true;
  QTest::newRow("width 65501, past JPEG's limit") << WithHeader(rgb, 65501, -1) << true;
  QTest::newRow("100000 x 100000 bomb") << WithHeader(rgb, 100000, 100000) << true;
  QTest::newRow("60000 x 30000, over the pixel limit") << WithHeader(rgb, 60000, 30000) << true;
  // Sides within every limit but far more rows than the data holds: decoding must stop at the
  // data's end rather than invent rows.
  QTest::newRow("4000 x 4000 header on 16 x 16 data") << WithHeader(rgb, 4000, 4000) << true;
}

void TestKestrovaJpeg::refusesBadInput() {
  QFETCH(QByteArray, png);
  QFETCH(bool, exists);
  SandboxDir sandbox;
  const QString input = sandbox.Path("temp.png");
  if (exists) {
    sandbox.AddFile("temp.png", png);
  }

  const RunResult run = RunConverter({"-out", "jpeg", input}, {kBadInputAddressSpace, 0});
  QCOMPARE(run.status, QProcess::NormalExit);
  QCOMPARE(run.exit_code, kExitFailed);
  QCOMPARE(run.error_lines.size(), 1);
  QVERIFY2(run.error_lines.first().startsWith("kestrova-jpeg: " + input + ": "),
           qPrintable(run.error_lines.first()));
  QCOMPARE(FolderEntries(sandbox.path()), exists ? QStringList{"temp.png"} : QStringList{});
}

void TestKestrovaJpeg::refusesBadCommandLine_data() {
  QTest::addColumn<QStringList>("arguments");
  QTest::newRow("nothing") << QStringList{};
  QTest::newRow("no input") << QStringList{"-out", "jpeg"};
  QTest::newRow("other format") << QStringList{"-out", "png", "temp.png"};
  QTest::newRow("other option") << QStringList{"-in", "jpeg", "temp.png"};
  QTest::newRow("two inputs") << QStringList{"-out", "jpeg", "temp.png", "more.png"};
}

void TestKestrovaJpeg::refusesBadCommandLine() {
  QFETCH(QStringList, arguments);
  const RunResult run = RunConverter(arguments);
  QCOMPARE(run.exit_code, kExitUsage);
  QCOMPARE(run.error_lines.size(), 1);
  QVERIFY(run.error_lines.first().startsWith("usage: kestrova-jpeg -out jpeg"));
}

void TestKestrovaJpeg::failedWriteLeavesNothing() {
  // Noise does not compress, so the JPEG outgrows the file-size limit set on the process: a real
  // write failure, which permission bits could not give when the tests run as root.
  QImage noise(256, 256, QImage::Format_RGB32);
  quint32 seed = 1;
  for (int y = 0; y < noise.height(); ++y) {
    for (int x = 0; x < noise.width(); ++x) {
      seed = seed * 1664525u + 1013904223u;
      noise.setPixel(x, y, seed >> 8);
    }
  }
  SandboxDir sandbox;
  const QString input = sandbox.Path("temp.png");
  QVERIFY(noise.save(input, "PNG"));

  const RunResult run = RunConverter({"-out", "jpeg", input}, {0, 16 * 1024});
  QCOMPARE(run.status, QProcess::NormalExit);
  QCOMPARE(run.exit_code, kExitFailed);
  QCOMPARE(run.error_lines.size(), 1);
  QVERIFY2(run.error_lines.first().contains(std::strerror(EFBIG)),
           qPrintable(run.error_lines.first()));
  QCOMPARE(FolderEntries(sandbox.path()), QStringList{"temp.png"});
}

// Another program cuts the input short while the converter reads it (two copies of Kestrova
// sharing a temporary folder did): the converter ends with its one line and leaves no
// half-written JPEG, rather than dying of SIGBUS beside it.
void TestKestrovaJpeg::inputCutShortWhileReadIsRefused() {
  // A 6000 x 6000 BMP stored bottom up, 108 MB: it is read from its end towards its start, and
  // converting it takes long enough that the converter can be stopped in the middle.
  constexpr quint32 kSide = 6000;
  const quint32 row_bytes = kSide * 3;
  QByteArray bmp = "BM" + QByteArray(52, '\0');
  qToLittleEndian<quint32>(54 + row_bytes * kSide, bmp.data() + 2);
  qToLittleEndian<quint32>(54, bmp.data() + 10);
  qToLittleEndian<quint32>(40, bmp.data() + 14);
  qToLittleEndian<quint32>(kSide, bmp.data() + 18);
  qToLittleEndian<quint32>(kSide, bmp.data() + 22);
  qToLittleEndian<quint16>(1, bmp.data() + 26);
  qToLittleEndian<quint16>(24, bmp.data() + 28);
  QByteArray row(row_bytes, '\0');
  for (quint32 i = 0; i < row_bytes; ++i) {
    row[i] = char(i * 7);
  }
  SandboxDir sandbox;
  const QString input = sandbox.Path("temp.png");
  {
    QFile file(input);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bmp);
    for (quint32 y = 0; y < kSide; ++y) {
      file.write(row);
    }
  }

  QProcess converter;
  converter.start(ConverterPath(), {"-out", "jpeg", input});
  QVERIFY(converter.waitForStarted());
  // The temporary JPEG exists once the input is mapped and decoding starts.
  const auto writing = [&] {
    return FolderEntries(sandbox.path()).filter(QRegularExpression("^\\.temp\\.jpg\\.")).size() ==
           1;
  };
  while (!writing() && converter.state() == QProcess::Running) {
    QThread::usleep(200);
  }
  ::kill(pid_t(converter.processId()), SIGSTOP);
  const bool stopped_while_writing = writing();
  QVERIFY(QFile::resize(input, 100));
  ::kill(pid_t(converter.processId()), SIGCONT);
  QVERIFY(converter.waitForFinished(120000));
  if (!stopped_while_writing) {
    QSKIP("the converter finished before the input could be cut short");
  }

  QCOMPARE(converter.exitStatus(), QProcess::NormalExit);
  QCOMPARE(converter.exitCode(), kExitFailed);
  const QStringList lines =
      QString::fromLocal8Bit(converter.readAllStandardError()).split('\n', Qt::SkipEmptyParts);
  QCOMPARE(lines, QStringList("kestrova-jpeg: " + input + ": " +
                              QString::fromStdString(kestrova::Describe(
                                  kestrova::Fail(kestrova::FailureKind::kChangedWhileRead)))));
  QCOMPARE(FolderEntries(sandbox.path()), QStringList{"temp.png"});
}

void TestKestrovaJpeg::replacesExistingJpeg() {
  SandboxDir sandbox;
  const QString input =
      sandbox.AddFile("temp.png", MakeFixture(SPNG_COLOR_TYPE_GRAYSCALE, 8, false, false).png);
  sandbox.AddFile("temp.jpg", "left over from an earlier picture");
  QCOMPARE(RunConverter({"-out", "jpeg", input}).exit_code, 0);
  QCOMPARE(QImage(sandbox.Path("temp.jpg"), "JPEG").size(), QSize(kFixtureSide, kFixtureSide));
  QCOMPARE(FolderEntries(sandbox.path()), QStringList({"temp.jpg", "temp.png"}));
}

void TestKestrovaJpeg::streamsTallPicturesInBoundedMemory() {
  // Held whole, this picture would take 144 MB as RGB; the converter gets 96 MB of address
  // space in all, so it only passes by streaming rows.
  constexpr std::uint32_t kWidth = 4000;
  constexpr std::uint32_t kHeight = 12000;
  PngParts parts;
  parts.header = {kWidth, kHeight, 8, SPNG_COLOR_TYPE_TRUECOLOR, 0, 0, SPNG_INTERLACE_NONE};
  std::vector<unsigned char> row(std::size_t{kWidth} * 3);
  for (std::size_t i = 0; i < row.size(); ++i) {
    row[i] = static_cast<unsigned char>(i * 7);
  }
  SandboxDir sandbox;
  const QString input = sandbox.AddFile(
      "tall.png", EncodePng(
                      parts, [&](std::uint32_t) { return row.data(); }, row.size()));

  const RunResult run = RunConverter({"-out", "jpeg", input}, {96u << 20, 0});
  QCOMPARE(run.error_lines, QStringList());
  QCOMPARE(run.exit_code, 0);
  QImageReader reader(sandbox.Path("tall.jpg"), "JPEG");
  QCOMPARE(reader.size(), QSize(kWidth, kHeight));
}

void TestKestrovaJpeg::namesOutputAfterInput_data() {
  QTest::addColumn<QString>("input");
  QTest::addColumn<QString>("output");
  QTest::newRow("temp") << "/tmp/x/temp.png"
                        << "/tmp/x/temp.jpg";
  QTest::newRow("upper case") << "photo.PNG"
                              << "photo.jpg";
  QTest::newRow("two dots") << "a.b.png"
                            << "a.b.jpg";
  QTest::newRow("no extension") << "/tmp/x/temp"
                                << "/tmp/x/temp.jpg";
  QTest::newRow("dot in folder only") << "/tmp/x.d/temp"
                                      << "/tmp/x.d/temp.jpg";
  QTest::newRow("hidden file") << "/tmp/.temp"
                               << "/tmp/.temp.jpg";
}

void TestKestrovaJpeg::namesOutputAfterInput() {
  QFETCH(QString, input);
  QFETCH(QString, output);
  QCOMPARE(QString::fromStdString(kestrova::JpegPathFor(input.toStdString())), output);
}

void TestKestrovaJpeg::convertsInMemory() {
  const QByteArray png = MakeFixture(SPNG_COLOR_TYPE_INDEXED, 4, true, true).png;
  const auto bytes = [](const QByteArray& data) {
    return std::span(reinterpret_cast<const unsigned char*>(data.constData()), data.size());
  };

  const kestrova::JpegBytesResult converted = kestrova::ConvertPngBytesToJpeg(bytes(png));
  QVERIFY2(converted.ok, converted.reason.c_str());
  const QImage jpeg = QImage::fromData(converted.jpeg.data(), int(converted.jpeg.size()), "JPEG");
  QCOMPARE(jpeg.size(), QSize(kFixtureSide, kFixtureSide));

  const kestrova::JpegBytesResult refused = kestrova::ConvertPngBytesToJpeg(bytes(png.chopped(30)));
  QVERIFY(!refused.ok);
  QVERIFY(!refused.reason.empty());
  QVERIFY(refused.jpeg.empty());
}

void TestKestrovaJpeg::programMatchesInMemoryConversion_data() {
  QTest::addColumn<bool>("alpha");
  QTest::newRow("opaque RGB") << false;
  QTest::newRow("RGBA laid over white") << true;
}

// The program encodes on a second thread while it decodes; the in-memory conversion does both
// on one. Many rows pass between the two threads, and the JPEG must come out the same.
void TestKestrovaJpeg::programMatchesInMemoryConversion() {
  QFETCH(bool, alpha);
  QImage picture(301, 257, alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
  quint32 seed = 5;
  for (int y = 0; y < picture.height(); ++y) {
    for (int x = 0; x < picture.width(); ++x) {
      seed = seed * 1664525u + 1013904223u;
      const int a = alpha ? (x + y) % 256 : 255;
      picture.setPixel(x, y, qRgba(x % 256, y % 256, (seed >> 24) / 4 + 60, a));
    }
  }
  SandboxDir sandbox;
  const QString input = sandbox.Path("temp.png");
  QVERIFY(picture.save(input, "PNG"));
  QFile png(input);
  QVERIFY(png.open(QIODevice::ReadOnly));
  const QByteArray png_bytes = png.readAll();

  QCOMPARE(RunConverter({"-out", "jpeg", input}).exit_code, 0);
  QFile jpeg(sandbox.Path("temp.jpg"));
  QVERIFY(jpeg.open(QIODevice::ReadOnly));
  const QByteArray from_program = jpeg.readAll();

  const kestrova::JpegBytesResult in_memory = kestrova::ConvertPngBytesToJpeg(
      std::span(reinterpret_cast<const unsigned char*>(png_bytes.constData()), png_bytes.size()));
  QVERIFY2(in_memory.ok, in_memory.reason.c_str());
  QVERIFY(from_program == QByteArray(reinterpret_cast<const char*>(in_memory.jpeg.data()),
                                     static_cast<qsizetype>(in_memory.jpeg.size())));
}

void TestKestrovaJpeg::pngSuite_data() {
  QTest::addColumn<QString>("name");
  const QString folder = qEnvironmentVariable("KESTROVA_PNGSUITE_DIR");
  const QStringList names = QDir(folder).entryList({"*.png"}, QDir::Files, QDir::Name);
  if (folder.isEmpty() || names.isEmpty()) {
    QSKIP("the PNG test suite is not there (KESTROVA_PNGSUITE_DIR)");
  }
  for (const QString& name : names) {
    QTest::newRow(qPrintable(name)) << name;
  }
}

void TestKestrovaJpeg::pngSuite() {
  QFETCH(QString, name);
  const QString original = QDir(qEnvironmentVariable("KESTROVA_PNGSUITE_DIR")).filePath(name);
  // The converter writes beside its input, so it works on a copy, never in the suite's folder.
  SandboxDir sandbox;
  const QString input = sandbox.Path(name);
  QVERIFY(QFile::copy(original, input));
  const QString output = QString::fromStdString(kestrova::JpegPathFor(input.toStdString()));

  const bool broken_on_purpose = name.startsWith('x');
  const RunResult run =
      RunConverter({"-out", "jpeg", input}, {broken_on_purpose ? kBadInputAddressSpace : 0, 0});
  QCOMPARE(run.status, QProcess::NormalExit);
  if (broken_on_purpose) {
    QCOMPARE(run.exit_code, kExitFailed);
    QCOMPARE(run.error_lines.size(), 1);
    QCOMPARE(FolderEntries(sandbox.path()), QStringList{name});
    return;
  }
  QCOMPARE(run.error_lines, QStringList());
  QCOMPARE(run.exit_code, 0);

  const QImage png(original, "PNG");
  const QImage jpeg(output, "JPEG");
  QVERIFY(!png.isNull());
  QCOMPARE(jpeg.size(), png.size());
  // Qt 6.4 reads a 16-bit truecolour picture with a tRNS key into garbage colours and alpha
  // (netpbm's pngtopnm agrees with us there), so it is no reference for these two; the same
  // format is checked against known colours in convertsEveryFormat.
  if (name == "tbbn2c16.png" || name == "tbgn2c16.png") {
    return;
  }
  // The suite's pictures are small and full of hard edges, where JPEG rings: a channel stays
  // within a few levels of the PNG laid over white on average (about 2.5 at worst) and within a
  // quarter of its range everywhere (about 25 at worst); a misplaced pass or a wrong palette
  // entry is far off both.
  const auto [mean, largest] = Difference(OverWhite(png), jpeg);
  QVERIFY2(mean <= 4.0 && largest <= 64,
           qPrintable(QString("mean difference %1, largest %2").arg(mean).arg(largest)));
}

KESTROVA_TEST_MAIN(TestKestrovaJpeg)
#include "test_kestrova_jpeg.moc"
