// The converter on every picture format it reads, run as the split run runs it: the input is
// recognised by its bytes whatever its name, turned upright by its camera orientation, and its
// colour profile travels through the JPEG into every piece the cutter writes.

#include "converter_fixtures.h"
#include "picture_to_jpeg.h"
#include "sandbox_dir.h"
#include "split_picture.h"
#include "test_main.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QtEndian>

#include <spng.h>
#include <tiffio.h>
#include <webp/encode.h>

#include <cstdio>
#include <cstdlib>
// jpeglib.h needs FILE and size_t declared before it.
#include <jpeglib.h>

using namespace kestrova::testing;

// Runs the converter as its own process on pictures in every format it reads, under both right and
// wrong names, and checks the JPEG it writes: byte-for-byte the input where a JPEG can be used as
// it is, otherwise a baseline single-scan JPEG, and in both cases close to the expected picture in
// the middle of each 8 x 8 block. Further cases carry a colour profile through the JPEG and the
// cutter, refuse damaged files under a memory limit with one error line and no output, call the
// in-memory entry points, read a WebP taller than one band, lay TIFF alpha over white and spell
// out every failure in words. Each _data method fills the QTest rows its test reads; AddColumns
// gives convertsEveryFormat and turnsCameraPicturesUpright the same five columns, so the second
// reuses the first's body. scratch_ gives the fixtures a file path, because libtiff writes through
// a file.
Q_DECLARE_METATYPE(kestrova::testing::BmpKind)

namespace {

// Exit code a refused input must end the converter with.
constexpr int kExitFailed = 1;
// 256 << 20 is 268435456 bytes (256 MiB), the address-space limit given to RunConverter for the
// damaged-input runs.
constexpr rlim_t kBadInputAddressSpace = 256u << 20;

// Lossless formats come through the JPEG within a few levels; lossy inputs add their own loss.
constexpr int kTolerance = 8;
// The expected picture comes from the source before any lossy coding, so a lossy input is judged
// against a looser bound.
constexpr int kLossyTolerance = 24;

// An unreadable file gives an empty array, which then fails the byte comparison, the baseline
// check or the profile check.
QByteArray ReadFile(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Uses the qGray weighting, which gives the expected picture for the grey JPEG row.
QImage Grey(const QImage& picture) {
  QImage grey(picture.size(), QImage::Format_RGB32);
  for (int y = 0; y < picture.height(); ++y) {
    for (int x = 0; x < picture.width(); ++x) {
      const int g = qGray(picture.pixel(x, y));
      grey.setPixel(x, y, qRgb(g, g, g));
    }
  }
  return grey;
}

// Compares the middle of every 8 x 8 block (block edges ring in JPEG); empty when they agree.
QString BlockMismatch(const QImage& got, const QImage& want, int tolerance) {
  // Sizes are checked first, so the pixel loop never reads outside either picture.
  if (got.size() != want.size()) {
    return QStringLiteral("size %1 x %2, want %3 x %4")
        .arg(got.width())
        .arg(got.height())
        .arg(want.width())
        .arg(want.height());
  }
  // The step is 1 until y % 8 is 5 and then 5, so rows 2, 3, 4, 5, 10, 11, 12, 13, 18 and so on
  // are read: the middle four rows of each block, skipping the two rows nearest each block edge.
  // Columns are stepped the same way.
  for (int y = 2; y < want.height(); y += (y % 8 == 5) ? 5 : 1) {
    for (int x = 2; x < want.width(); x += (x % 8 == 5) ? 5 : 1) {
      const QRgb g = got.pixel(x, y);
      const QRgb w = want.pixel(x, y);
      const int error = std::max({std::abs(qRed(g) - qRed(w)), std::abs(qGreen(g) - qGreen(w)),
                                  std::abs(qBlue(g) - qBlue(w))});
      if (error > tolerance) {
        return QStringLiteral("pixel %1,%2 is %3, want %4")
            .arg(x)
            .arg(y)
            .arg(g & 0xffffff, 6, 16, QLatin1Char('0'))
            .arg(w & 0xffffff, 6, 16, QLatin1Char('0'));
      }
    }
  }
  // An empty string is what the callers test for a match.
  return {};
}

// Reads only the header and returns the ICC profile the JPEG's APP2 segments hold, or an empty
// array when it has none.
QByteArray JpegProfile(const QByteArray& jpeg) {
  jpeg_decompress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(jpeg.constData()),
               static_cast<unsigned long>(jpeg.size()));
  // The APP2 markers must be kept before the header is read, or jpeg_read_icc_profile has nothing
  // to join.
  jpeg_save_markers(&info, JPEG_APP0 + 2, 0xffff);
  jpeg_read_header(&info, TRUE);
  JOCTET* data = nullptr;
  unsigned int size = 0;
  QByteArray profile;
  // The joined profile is allocated with malloc and belongs to the caller, so it is copied and
  // then freed.
  if (jpeg_read_icc_profile(&info, &data, &size)) {
    profile = QByteArray(reinterpret_cast<const char*>(data), qsizetype(size));
    std::free(data);
  }
  jpeg_destroy_decompress(&info);
  return profile;
}

// The TIFF with the value of its orientation tag replaced, as libtiff would never write it.
QByteArray WithTiffOrientation(QByteArray tiff, int orientation) {
  // libtiff writes in the machine's byte order: "II", little-endian.
  const auto u16 = [&](qsizetype at) { return qFromLittleEndian<quint16>(tiff.constData() + at); };
  // The first directory's offset sits at byte 4; each entry is 12 bytes after a 2-byte count, so
  // with the directory at 8, entry 3 starts at 46 and its value at 54.
  const qsizetype directory = qFromLittleEndian<quint32>(tiff.constData() + 4);
  for (int i = 0; i < u16(directory); ++i) {
    const qsizetype entry = directory + 2 + i * 12;
    // 0x0112 is the Orientation tag; its single short value lies inline at entry offset 8.
    if (u16(entry) == 0x0112) {
      qToLittleEndian<quint16>(quint16(orientation), tiff.data() + entry + 8);
      return tiff;
    }
  }
  // A TIFF without the tag gives an empty array, which the QVERIFY on empty input in
  // convertsEveryFormat catches.
  return {};
}

// A flat 16 x 16 TIFF of one grey or RGB colour with an alpha sample, in strips or in tiles.
struct AlphaTiff {
  // Grey and alpha when false, giving 2 samples a pixel; RGB and alpha when true, giving 4.
  bool rgb = false;
  // Straight alpha by default; EXTRASAMPLE_ASSOCALPHA marks premultiplied samples.
  std::uint16_t alpha_kind = EXTRASAMPLE_UNASSALPHA;
  // 8 or 16; the byte count is taken as bits / 8.
  int bits = 8;
  bool tiled = false;
};
// samples gives one value for each channel in order, so every pixel is the same; the file is
// written to scratch, read back and removed, and an empty array comes back if libtiff cannot open
// scratch.
QByteArray MakeAlphaTiff(const AlphaTiff& kind, const QList<int>& samples, const QString& scratch) {
  TIFF* tiff = TIFFOpen(QFile::encodeName(scratch).constData(), "w");
  if (tiff == nullptr) {
    return {};
  }
  constexpr std::uint32_t kSide = 16;
  const int channels = kind.rgb ? 4 : 2;
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, kSide);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, kSide);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, kind.bits);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, channels);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, kind.rgb ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, &kind.alpha_kind);
  const int bytes = kind.bits / 8;
  std::vector<unsigned char> pixels(std::size_t(kSide) * kSide * channels * bytes);
  // i counts samples and not bytes, so i % channels picks the channel: with RGB, samples 0 to 3 of
  // every pixel are 100, 150, 200 and 128.
  for (std::size_t i = 0; i < pixels.size() / bytes; ++i) {
    const int sample = samples[int(i % channels)];
    if (bytes == 2) {
      // Multiplying by 257 stretches 0 to 255 over 0 to 65535: 128 becomes 32896.
      reinterpret_cast<std::uint16_t*>(pixels.data())[i] = std::uint16_t(sample * 257);
    } else {
      pixels[i] = static_cast<unsigned char>(sample);
    }
  }
  // One 16 x 16 tile or one strip of 16 rows holds the whole picture, so one write call is enough.
  if (kind.tiled) {
    TIFFSetField(tiff, TIFFTAG_TILEWIDTH, kSide);
    TIFFSetField(tiff, TIFFTAG_TILELENGTH, kSide);
    TIFFWriteEncodedTile(tiff, 0, pixels.data(), tmsize_t(pixels.size()));
  } else {
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, kSide);
    TIFFWriteEncodedStrip(tiff, 0, pixels.data(), tmsize_t(pixels.size()));
  }
  TIFFClose(tiff);
  QByteArray bytes_read = ReadFile(scratch);
  QFile::remove(scratch);
  return bytes_read;
}

// Baseline in a single scan: what any reader decodes row by row in little memory.
bool IsBaselineJpeg(const QByteArray& jpeg) {
  // The first frame marker tells: C0 baseline, C2 progressive. Entropy-coded data never holds
  // FF DA, so that counts the scans.
  for (qsizetype at = 2; at + 4 <= jpeg.size() && quint8(jpeg[at]) == 0xff;) {
    const int marker = quint8(jpeg[at + 1]);
    // C4, C8 and CC fall in the C0 to CF range but are not frame markers, so they are stepped over
    // like any other segment.
    if (marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc) {
      return marker == 0xc0 && jpeg.count(QByteArray("\xff\xda")) == 1;
    }
    // The big-endian length counts its own two bytes but not the marker: a segment with length
    // 0x0011 at 20 moves the walk to 39.
    at += 2 + ((quint8(jpeg[at + 2]) << 8) | quint8(jpeg[at + 3]));
  }
  return false;
}

}  // namespace

class TestPictureFormats : public QObject {
  Q_OBJECT

 private slots:
  // Every case runs the built converter, so a missing binary stops the whole class at once.
  void initTestCase() {
    QVERIFY2(QFile::exists(ConverterPath()), qPrintable(ConverterPath() + " was not built"));
  }

  void convertsEveryFormat_data();
  void convertsEveryFormat();
  void turnsCameraPicturesUpright_data();
  // Same body, rows from turnsCameraPicturesUpright_data.
  void turnsCameraPicturesUpright() { convertsEveryFormat(); }
  void carriesColourProfileIntoEveryPiece_data();
  void carriesColourProfileIntoEveryPiece();
  void refusesDamagedInput_data();
  void refusesDamagedInput();
  void convertsInMemory();
  void readsLargeWebpInBands();
  void laysTiffAlphaOverWhite_data();
  void laysTiffAlphaOverWhite();
  void describesFailuresInPlainWords_data();
  void describesFailuresInPlainWords();

 private:
  void AddColumns();
  SandboxDir scratch_;
};

// copied means the output JPEG must equal the input byte for byte; when it is false the output
// must be baseline.
void TestPictureFormats::AddColumns() {
  QTest::addColumn<QByteArray>("input");
  QTest::addColumn<QString>("name");
  QTest::addColumn<QImage>("expected");
  QTest::addColumn<int>("tolerance");
  QTest::addColumn<bool>("copied");
}

void TestPictureFormats::convertsEveryFormat_data() {
  AddColumns();
  const QImage upright = UprightPicture();
  const QImage see_through = UprightPicture(true);
  const QImage opaque = OverWhite(upright);
  const QImage on_white = OverWhite(see_through);
  // All TIFF rows reuse this one scratch path; MakeTiff is handed it for each row in turn.
  const QString tiff_scratch = scratch_.Path("fixture.tif");

  // The split run always hands the converter a file named temp.png.
  QTest::newRow("PNG") << MakePng(see_through) << "temp.png" << on_white << kTolerance << false;
  // PNG bytes under a .jpg name show that the format is taken from the bytes.
  QTest::newRow("PNG named .jpg") << MakePng(upright) << "photo.jpg" << opaque << kTolerance
                                  << false;
  // A JPEG under a .png name is still passed through unchanged.
  QTest::newRow("JPEG named .png, copied")
      << MakeJpeg(upright) << "temp.png" << opaque << kLossyTolerance << true;
  // Reading these takes the memory of the whole picture, so they are encoded again as baseline.
  QTest::newRow("progressive JPEG, made baseline")
      << MakeJpeg(upright, {.progressive = true}) << "temp.png" << opaque << kLossyTolerance
      << false;
  QTest::newRow("JPEG with a scan per colour, made one scan")
      << MakeJpeg(upright, {.scan_per_colour = true}) << "temp.png" << opaque << kLossyTolerance
      << false;
  QTest::newRow("arithmetic-coded JPEG, made baseline")
      << MakeJpeg(upright, {.arithmetic = true}) << "temp.png" << opaque << kLossyTolerance
      << false;
  // A grey JPEG passes through as it is, so the expected picture is the grey version of the
  // upright one.
  QTest::newRow("grey JPEG, copied") << MakeJpeg(upright, {.grey = true}) << "temp.png"
                                     << Grey(upright) << kLossyTolerance << true;
  QTest::newRow("CMYK JPEG, made RGB")
      << MakeJpeg(upright, {.cmyk = true}) << "temp.png" << opaque << kLossyTolerance << false;

  const QList<std::pair<const char*, BmpKind>> bmps = {
      {"BMP 24-bit", BmpKind::kRgb24},
      {"BMP 24-bit top down", BmpKind::kRgb24TopDown},
      {"BMP OS/2 header", BmpKind::kCore24},
      {"BMP 8-bit palette", BmpKind::kPalette8},
      {"BMP 4-bit palette", BmpKind::kPalette4},
      {"BMP RLE8", BmpKind::kRle8},
      {"BMP 16-bit 5-6-5", BmpKind::kBitfields565}};
  for (const auto& [row, kind] : bmps) {
    QTest::newRow(row) << MakeBmp(upright, kind) << "temp.png" << opaque << kTolerance << false;
  }
  // The see-through picture is expected laid over white.
  QTest::newRow("BMP 32-bit with alpha")
      << MakeBmp(see_through, BmpKind::kV5Alpha32) << "temp.png" << on_white << kTolerance << false;

  QTest::newRow("GIF") << MakeGif(see_through) << "temp.png" << on_white << kTolerance << false;
  QTest::newRow("GIF interlaced") << MakeGif(upright, true) << "temp.png" << opaque << kTolerance
                                  << false;
  // Only the first frame is compared against the expected picture.
  QTest::newRow("animated GIF, first frame")
      << MakeGif(see_through, false, true) << "temp.png" << on_white << kTolerance << false;

  QTest::newRow("TIFF") << MakeTiff(upright, tiff_scratch) << "temp.png" << opaque << kTolerance
                        << false;
  QTest::newRow("TIFF with alpha, LZW")
      << MakeTiff(see_through, tiff_scratch, {.alpha = true, .lzw = true}) << "temp.png" << on_white
      << kTolerance << false;
  // Read a row at a time by libtiff's scanline reader, and in bands of a strip by its RGBA
  // reader: the strips must join in order.
  QTest::newRow("TIFF in strips of 4 rows")
      << MakeTiff(upright, tiff_scratch, {.rows_per_strip = 4}) << "temp.png" << opaque
      << kTolerance << false;
  QTest::newRow("TIFF in separate planes, strips of 4 rows")
      << MakeTiff(see_through, tiff_scratch,
                  {.alpha = true, .rows_per_strip = 4, .separate_planes = true})
      << "temp.png" << on_white << kTolerance << false;
  // Only the first page is expected in the output.
  QTest::newRow("two-page TIFF, first page")
      << MakeTiff(upright, tiff_scratch, {.second_page = true}) << "temp.png" << opaque
      << kTolerance << false;

  QTest::newRow("WebP lossless with alpha") << MakeWebp(see_through, WebpKind::kLossless)
                                            << "temp.png" << on_white << kTolerance << false;
  QTest::newRow("WebP lossy") << MakeWebp(upright, WebpKind::kLossy) << "temp.png" << opaque
                              << kLossyTolerance << false;
  QTest::newRow("animated WebP, first frame") << MakeWebp(see_through, WebpKind::kAnimated)
                                              << "temp.png" << on_white << kTolerance << false;
}

void TestPictureFormats::convertsEveryFormat() {
  QFETCH(QByteArray, input);
  QFETCH(QString, name);
  QFETCH(QImage, expected);
  QFETCH(int, tolerance);
  QFETCH(bool, copied);
  QVERIFY(!input.isEmpty());
  SandboxDir sandbox;
  const QString path = sandbox.AddFile(name, input);
  // JpegPathFor gives where the converter writes; for temp.png it is temp.jpg next to it.
  const QString output = QString::fromStdString(kestrova::JpegPathFor(path.toStdString()));

  const RunResult run = RunConverter({"-out", "jpeg", path});
  // A crash or timeout shows as an abnormal exit before the exit code is looked at.
  QCOMPARE(run.status, QProcess::NormalExit);
  QCOMPARE(run.error_lines, QStringList());
  QCOMPARE(run.exit_code, 0);

  const QByteArray jpeg = ReadFile(output);
  // A copy is checked byte for byte; anything encoded again must be baseline in a single scan.
  if (copied) {
    QVERIFY(jpeg == input);
  } else {
    QVERIFY(IsBaselineJpeg(jpeg));
  }
  const QString mismatch = BlockMismatch(
      QImage::fromData(jpeg, "JPEG").convertToFormat(QImage::Format_RGB32), expected, tolerance);
  QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
}

void TestPictureFormats::turnsCameraPicturesUpright_data() {
  AddColumns();
  const QImage upright = UprightPicture();
  const QImage opaque = OverWhite(upright);
  // Each of the eight orientations is stored turned and must come out upright; even values write
  // the EXIF block big-endian so both byte orders are covered.
  for (int orientation = 1; orientation <= 8; ++orientation) {
    const QImage stored = StoredForOrientation(upright, orientation);
    // Only an upright JPEG can be used as it is.
    QTest::addRow("JPEG %d", orientation)
        << MakeJpeg(stored, {.orientation = orientation, .exif_big_endian = orientation % 2 == 0})
        << "temp.png" << opaque << kLossyTolerance << (orientation == 1);
    QTest::addRow("TIFF %d", orientation)
        << MakeTiff(stored, scratch_.Path("fixture.tif"), {.orientation = orientation})
        << "temp.png" << opaque << kTolerance << false;
  }
  QTest::newRow("CMYK JPEG 6") << MakeJpeg(StoredForOrientation(upright, 6),
                                           {.orientation = 6, .cmyk = true})
                               << "temp.png" << opaque << kLossyTolerance << false;
  QTest::newRow("progressive JPEG 6")
      << MakeJpeg(StoredForOrientation(upright, 6), {.orientation = 6, .progressive = true})
      << "temp.png" << opaque << kLossyTolerance << false;
  // A value outside 1-8 means nothing: the picture is read upright.
  for (const int orientation : {0, 9, 65535}) {
    QTest::addRow("TIFF orientation %d, upright", orientation)
        << WithTiffOrientation(MakeTiff(upright, scratch_.Path("fixture.tif")), orientation)
        << "temp.png" << opaque << kTolerance << false;
  }
  // These JPEGs are expected to be copied unchanged, since nothing needs turning.
  for (const int orientation : {9, 65535}) {
    QTest::addRow("JPEG orientation %d, upright", orientation)
        << MakeJpeg(upright, {.orientation = orientation}) << "temp.png" << opaque
        << kLossyTolerance << true;
  }
}

void TestPictureFormats::carriesColourProfileIntoEveryPiece_data() {
  QTest::addColumn<QByteArray>("input");
  const QImage upright = UprightPicture();
  const QByteArray profile = TestRgbProfile();
  QTest::newRow("PNG") << MakePng(upright, profile);
  // Each row embeds the same profile that carriesColourProfileIntoEveryPiece compares against.
  QTest::newRow("JPEG, copied") << MakeJpeg(upright, {.icc_profile = profile});
  QTest::newRow("JPEG turned upright")
      << MakeJpeg(StoredForOrientation(upright, 8), {.orientation = 8, .icc_profile = profile});
  QTest::newRow("TIFF") << MakeTiff(upright, scratch_.Path("fixture.tif"),
                                    {.icc_profile = profile});
  QTest::newRow("WebP") << MakeWebp(upright, WebpKind::kLossless, profile);
  QTest::newRow("BMP") << MakeBmp(upright, BmpKind::kV5Alpha32, profile);
}

void TestPictureFormats::carriesColourProfileIntoEveryPiece() {
  QFETCH(QByteArray, input);
  const QByteArray profile = TestRgbProfile();
  SandboxDir sandbox;
  const QString path = sandbox.AddFile("temp.png", input);
  // The profile must reach the converted JPEG first and then every piece cut from it.
  const RunResult run = RunConverter({"-out", "jpeg", path});
  QCOMPARE(run.error_lines, QStringList());
  QCOMPARE(run.exit_code, 0);
  const QString jpeg = sandbox.Path("temp.jpg");
  QVERIFY(JpegProfile(ReadFile(jpeg)) == profile);

  const kestrova::SplitResult cut = kestrova::CutConvertedPicture(
      jpeg, 2, 3, [&](long long index) { return sandbox.Path(QString("piece%1.png").arg(index)); });
  QVERIFY2(cut.Complete(), qPrintable(cut.failure.Reason()));
  QCOMPARE(cut.pieces_written, 6);
  for (int index = 0; index < 6; ++index) {
    QVERIFY2(PngProfile(ReadFile(sandbox.Path(QString("piece%1.png").arg(index)))) == profile,
             qPrintable(QString("piece %1").arg(index)));
  }
}

void TestPictureFormats::refusesDamagedInput_data() {
  QTest::addColumn<QByteArray>("input");
  const QImage upright = UprightPicture();
  const QString tiff_scratch = scratch_.Path("fixture.tif");
  const QList<std::pair<const char*, QByteArray>> whole = {
      {"PNG", MakePng(upright)},
      {"JPEG", MakeJpeg(upright)},
      {"progressive JPEG", MakeJpeg(upright, {.progressive = true})},
      {"JPEG with orientation", MakeJpeg(upright, {.orientation = 6})},
      {"BMP", MakeBmp(upright, BmpKind::kRgb24)},
      {"BMP RLE8", MakeBmp(upright, BmpKind::kRle8)},
      {"GIF", MakeGif(upright)},
      {"TIFF", MakeTiff(upright, tiff_scratch)},
      {"TIFF LZW", MakeTiff(upright, tiff_scratch, {.lzw = true})},
      {"WebP lossless", MakeWebp(upright, WebpKind::kLossless)},
      {"WebP lossy", MakeWebp(upright, WebpKind::kLossy)},
      {"animated WebP", MakeWebp(upright, WebpKind::kAnimated)}};
  // Each of the 12 formats is cut to half its length and shortened by 2 bytes, 24 rows, with three
  // more rows that are not pictures at all.
  for (const auto& [format, bytes] : whole) {
    QTest::addRow("%s cut in half", format) << bytes.left(bytes.size() / 2);
    QTest::addRow("%s without its last 2 bytes", format) << bytes.chopped(2);
  }
  QTest::newRow("unknown format") << QByteArray("just some text, no picture\n");
  QTest::newRow("BMP signature only") << QByteArray("BM");
  QTest::newRow("RIFF but not WebP") << QByteArray("RIFF\x10\0\0\0WAVEfmt ", 16);
}

void TestPictureFormats::refusesDamagedInput() {
  QFETCH(QByteArray, input);
  SandboxDir sandbox;
  const QString path = sandbox.AddFile("temp.png", input);
  // The memory limit means no damaged row can be read by asking for a huge buffer.
  const RunResult run = RunConverter({"-out", "jpeg", path}, {kBadInputAddressSpace, 0});
  QCOMPARE(run.status, QProcess::NormalExit);
  QCOMPARE(run.exit_code, kExitFailed);
  QCOMPARE(run.error_lines.size(), 1);
  const QString prefix = "kestrova-jpeg: " + path + ": ";
  // The error line must begin with the program name and the path and carry a reason after them.
  QVERIFY2(
      run.error_lines.first().startsWith(prefix) && run.error_lines.first().size() > prefix.size(),
      qPrintable(run.error_lines.first()));
  // A refused input leaves nothing beside it in the folder.
  QCOMPARE(FolderEntries(sandbox.path()), QStringList{"temp.png"});
}

void TestPictureFormats::convertsInMemory() {
  // The span views the QByteArray's bytes without copying them, so data must outlive each call.
  auto bytes = [](const QByteArray& data) {
    return std::span(reinterpret_cast<const unsigned char*>(data.constData()),
                     std::size_t(data.size()));
  };
  const QImage upright = UprightPicture();
  const QByteArray bmp = MakeBmp(upright, BmpKind::kRgb24);
  const kestrova::JpegBytesResult converted = kestrova::ConvertBytesToJpeg(bytes(bmp));
  QVERIFY2(converted.ok, converted.reason.c_str());
  const QImage jpeg = QImage::fromData(converted.jpeg.data(), int(converted.jpeg.size()), "JPEG");
  QVERIFY(BlockMismatch(jpeg.convertToFormat(QImage::Format_RGB32), OverWhite(upright), kTolerance)
              .isEmpty());

  const kestrova::JpegBytesResult unknown =
      kestrova::ConvertBytesToJpeg(bytes(QByteArray("no picture")));
  QVERIFY(!unknown.ok);
  // Unreadable bytes are reported as kNotAPicture, with the same words Describe gives in the
  // failure table below.
  QCOMPARE(unknown.failure, kestrova::FailureKind::kNotAPicture);
  QCOMPARE(unknown.reason, std::string("not a picture Kestrova can read"));

  // The PNG-only entry point stays PNG-only.
  const kestrova::JpegBytesResult refused = kestrova::ConvertPngBytesToJpeg(bytes(bmp));
  QVERIFY(!refused.ok);
  QVERIFY(refused.jpeg.empty());
}

// A WebP wider and taller than one band of rows holds: decoded band after band, each from the
// top again, its rows must join without a gap, a repeat or a shift at the band's edge.
void TestPictureFormats::readsLargeWebpInBands() {
  // 16382 pixels a row at 4 bytes: the 128 MB band holds 2048 rows, so this is two bands.
  constexpr int kWidth = 16382;
  // 2080 is 2048 + 32, so the second band holds 32 rows.
  constexpr int kHeight = 2080;
  constexpr int kStripe = 16;  // one colour per macroblock row, which lossy coding keeps
  // Each stripe of 16 rows gets one grey between 20 and 219: row 2048 is stripe 128, and 128 * 37
  // % 200 + 20 = 156.
  const auto stripe_grey = [](int y) { return (y / kStripe) * 37 % 200 + 20; };
  std::vector<unsigned char> rgb(std::size_t(kWidth) * kHeight * 3);
  for (int y = 0; y < kHeight; ++y) {
    std::memset(rgb.data() + std::size_t(y) * kWidth * 3, stripe_grey(y), std::size_t(kWidth) * 3);
  }
  std::uint8_t* encoded = nullptr;
  // Quality 90; a size of 0 means encoding failed.
  const std::size_t size = WebPEncodeRGB(rgb.data(), kWidth, kHeight, kWidth * 3, 90, &encoded);
  QVERIFY(size > 0);
  const QByteArray webp(reinterpret_cast<const char*>(encoded), qsizetype(size));
  WebPFree(encoded);
  // Frees the 102223680 bytes of raw RGB before the converter runs.
  rgb = {};

  SandboxDir sandbox;
  const QString path = sandbox.AddFile("temp.png", webp);
  const RunResult run = RunConverter({"-out", "jpeg", path});
  QCOMPARE(run.error_lines, QStringList());
  QImageReader reader(sandbox.Path("temp.jpg"), "JPEG");
  QCOMPARE(reader.size(), QSize(kWidth, kHeight));
  // Only the rows about the band's edge are read back.
  reader.setClipRect(QRect(kWidth / 2, 2048 - 4 * kStripe, 1, 8 * kStripe));
  const QImage rows = reader.read();
  QVERIFY(!rows.isNull());
  for (int i = 0; i < rows.height(); ++i) {
    const int y = 2048 - 4 * kStripe + i;
    // Only rows 3 to 12 of each stripe are checked: y = 2048 is skipped, y = 2051 is checked.
    if (y % kStripe < 3 || y % kStripe > kStripe - 4) {
      continue;  // stripe edges ring in both codecs
    }
    QVERIFY2(std::abs(qGray(rows.pixel(0, i)) - stripe_grey(y)) <= 3,
             qPrintable(QString("row %1 is %2, want %3")
                            .arg(y)
                            .arg(qGray(rows.pixel(0, i)))
                            .arg(stripe_grey(y))));
  }
}

void TestPictureFormats::laysTiffAlphaOverWhite_data() {
  QTest::addColumn<QByteArray>("input");
  QTest::addColumn<QRgb>("expected");
  const QString scratch = scratch_.Path("alpha.tif");
  // Straight alpha: colour * alpha + white * (255 - alpha); premultiplied: colour + (255 - alpha).
  const QRgb grey_over_white = qRgb(177, 177, 177);  // 100 at alpha 128
  // Green 150 gives 202 and blue 200 gives 227; the premultiplied samples 75 and 100 add 127 to
  // reach the same values.
  const QRgb rgb_over_white = qRgb(177, 202, 227);   // 100, 150, 200 at alpha 128
  QTest::newRow("grey, straight alpha")
      << MakeAlphaTiff({}, {100, 128}, scratch) << grey_over_white;
  QTest::newRow("grey, straight alpha, 16-bit")
      << MakeAlphaTiff({.bits = 16}, {100, 128}, scratch) << grey_over_white;
  QTest::newRow("grey, premultiplied alpha")
      << MakeAlphaTiff({.alpha_kind = EXTRASAMPLE_ASSOCALPHA}, {50, 128}, scratch)
      << grey_over_white;
  QTest::newRow("RGB, straight alpha")
      << MakeAlphaTiff({.rgb = true}, {100, 150, 200, 128}, scratch) << rgb_over_white;
  QTest::newRow("RGB, straight alpha, tiled")
      << MakeAlphaTiff({.rgb = true, .tiled = true}, {100, 150, 200, 128}, scratch)
      << rgb_over_white;
  QTest::newRow("RGB, premultiplied alpha")
      << MakeAlphaTiff({.rgb = true, .alpha_kind = EXTRASAMPLE_ASSOCALPHA}, {50, 75, 100, 128},
                       scratch)
      << rgb_over_white;
}

void TestPictureFormats::laysTiffAlphaOverWhite() {
  QFETCH(QByteArray, input);
  QFETCH(QRgb, expected);
  QVERIFY(!input.isEmpty());
  SandboxDir sandbox;
  const QString path = sandbox.AddFile("temp.png", input);
  const RunResult run = RunConverter({"-out", "jpeg", path});
  QVERIFY2(run.error_lines.isEmpty(), qPrintable(run.error_lines.join('\n')));
  const QImage jpeg(sandbox.Path("temp.jpg"), "JPEG");
  QCOMPARE(jpeg.size(), QSize(16, 16));
  // A flat picture comes through JPEG within a level.
  const QRgb got = jpeg.pixel(8, 8);
  // Each channel must fall within one level of the expected colour.
  QVERIFY2(std::abs(qRed(got) - qRed(expected)) <= 1 &&
               std::abs(qGreen(got) - qGreen(expected)) <= 1 &&
               std::abs(qBlue(got) - qBlue(expected)) <= 1,
           qPrintable(QString::number(got & 0xffffff, 16)));
}

void TestPictureFormats::describesFailuresInPlainWords_data() {
  using kestrova::Fail;
  using kestrova::FailureKind;
  QTest::addColumn<QString>("words");
  QTest::addColumn<QString>("expected");
  // Describe runs while the rows are built, so the test body only compares two strings.
  const auto row = [](const char* name, const kestrova::Failure& failure, const char* expected) {
    QTest::newRow(name) << QString::fromStdString(kestrova::Describe(failure))
                        << QString::fromUtf8(expected);
  };
  row("empty", Fail(FailureKind::kEmptyFile), "the file is empty");
  row("not a picture", Fail(FailureKind::kNotAPicture), "not a picture Kestrova can read");
  row("cut short", Fail(FailureKind::kCutShort),
      "the file ends before the picture does (it may be cut short)");
  row("checksum", Fail(FailureKind::kChecksum), "the file is damaged (a checksum does not match)");
  row("damaged", Fail(FailureKind::kDamaged), "the file is damaged (its picture cannot be read)");
  row("unsupported", kestrova::FailUnsupported("a BMP of 64 bits a pixel"),
      "the picture is a BMP of 64 bits a pixel, a form Kestrova cannot read");
  row("unsupported, unnamed", kestrova::FailUnsupported({}),
      "the picture is stored in a form Kestrova cannot read");
  row("no pixels", Fail(FailureKind::kNoPixels), "the picture has no pixels");
  // 100000 is over the 65500 limit on a side, so this message wins over the pixel count.
  row("side too long", kestrova::FailTooLarge(100000, 100000),
      "the picture is 100000 × 100000 pixels; Kestrova splits pictures up to 65500 pixels on a "
      "side");
  // Both sides are under 65500, but 60000 * 30000 is 1800 million pixels, over 1500 million.
  row("too many pixels", kestrova::FailTooLarge(60000, 30000),
      "the picture is 60000 × 30000 pixels; Kestrova splits pictures of up to 1500 million "
      "pixels");
  // 16383 * 16383 is 268402689 pixels, within both size limits, yet the memory budget still
  // refuses it.
  row("over the memory budget", kestrova::FailOverMemoryBudget(16383, 16383),
      "the picture is 16383 × 16383 pixels and stored in a way that needs more than 768 MB of "
      "memory to read; Kestrova does not read it");
  row("too many scans", Fail(FailureKind::kTooManyScans),
      "the file is damaged (it goes over its picture more than 100 times)");
  row("out of memory", Fail(FailureKind::kOutOfMemory),
      "there is not enough memory to convert the picture");
  // The error number's system text is added in brackets after the words.
  row("not read", kestrova::FailWithError(FailureKind::kReadFailed, ENOENT),
      "the file could not be read (No such file or directory)");
  row("not written", kestrova::FailWithError(FailureKind::kWriteFailed, ENOSPC),
      "the converted picture could not be written (No space left on device)");
}

void TestPictureFormats::describesFailuresInPlainWords() {
  QFETCH(QString, words);
  QFETCH(QString, expected);
  QCOMPARE(words, expected);
}

KESTROVA_TEST_MAIN(TestPictureFormats)
#include "test_picture_formats.moc"
