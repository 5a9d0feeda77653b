// The converter on every picture format it reads, run as the split run runs it: the input is
// recognised by its bytes whatever its name, turned upright by its camera orientation, and its
// colour profile travels through the JPEG into every piece the cutter writes.

#include "converter_fixtures.h"
#include "picture_to_jpeg.h"
#include "sandbox_dir.h"
#include "test_main.h"
#include "tile_cutter.h"

#include <QDir>
#include <QFile>
#include <QImage>

#include <spng.h>

#include <cstdio>
#include <cstdlib>
// jpeglib.h needs FILE and size_t declared before it.
#include <jpeglib.h>

using namespace kestrova::testing;

Q_DECLARE_METATYPE(kestrova::testing::BmpKind)

namespace {

constexpr int kExitFailed = 1;
constexpr rlim_t kBadInputAddressSpace = 256u << 20;

// Lossless formats come through the JPEG within a few levels; lossy inputs add their own loss.
constexpr int kTolerance = 8;
constexpr int kLossyTolerance = 24;

QByteArray ReadFile(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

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
  if (got.size() != want.size()) {
    return QStringLiteral("size %1 x %2, want %3 x %4")
        .arg(got.width())
        .arg(got.height())
        .arg(want.width())
        .arg(want.height());
  }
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
  return {};
}

QByteArray JpegProfile(const QByteArray& jpeg) {
  jpeg_decompress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(jpeg.constData()),
               static_cast<unsigned long>(jpeg.size()));
  jpeg_save_markers(&info, JPEG_APP0 + 2, 0xffff);
  jpeg_read_header(&info, TRUE);
  JOCTET* data = nullptr;
  unsigned int size = 0;
  QByteArray profile;
  if (jpeg_read_icc_profile(&info, &data, &size)) {
    profile = QByteArray(reinterpret_cast<const char*>(data), qsizetype(size));
    std::free(data);
  }
  jpeg_destroy_decompress(&info);
  return profile;
}

bool IsBaselineJpeg(const QByteArray& jpeg) {
  // The first frame marker tells: C0 baseline, C2 progressive.
  for (qsizetype at = 2; at + 4 <= jpeg.size() && quint8(jpeg[at]) == 0xff;) {
    const int marker = quint8(jpeg[at + 1]);
    if (marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc) {
      return marker == 0xc0;
    }
    at += 2 + ((quint8(jpeg[at + 2]) << 8) | quint8(jpeg[at + 3]));
  }
  return false;
}

}  // namespace

class TestPictureFormats : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    QVERIFY2(QFile::exists(ConverterPath()), qPrintable(ConverterPath() + " was not built"));
  }

  void convertsEveryFormat_data();
  void convertsEveryFormat();
  void turnsCameraPicturesUpright_data();
  void turnsCameraPicturesUpright() { convertsEveryFormat(); }
  void carriesColourProfileIntoEveryPiece_data();
  void carriesColourProfileIntoEveryPiece();
  void refusesDamagedInput_data();
  void refusesDamagedInput();
  void convertsInMemory();

 private:
  void AddColumns();
  SandboxDir scratch_;
};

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
  const QString tiff_scratch = scratch_.Path("fixture.tif");

  // The split run always hands the converter a file named temp.png.
  QTest::newRow("PNG") << MakePng(see_through) << "temp.png" << on_white << kTolerance << false;
  QTest::newRow("PNG named .jpg") << MakePng(upright) << "photo.jpg" << opaque << kTolerance
                                  << false;
  QTest::newRow("JPEG named .png, copied")
      << MakeJpeg(upright) << "temp.png" << opaque << kLossyTolerance << true;
  QTest::newRow("progressive JPEG, copied") << MakeJpeg(upright, {.progressive = true})
                                            << "temp.png" << opaque << kLossyTolerance << true;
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
  QTest::newRow("BMP 32-bit with alpha")
      << MakeBmp(see_through, BmpKind::kV5Alpha32) << "temp.png" << on_white << kTolerance << false;

  QTest::newRow("GIF") << MakeGif(see_through) << "temp.png" << on_white << kTolerance << false;
  QTest::newRow("GIF interlaced") << MakeGif(upright, true) << "temp.png" << opaque << kTolerance
                                  << false;
  QTest::newRow("animated GIF, first frame")
      << MakeGif(see_through, false, true) << "temp.png" << on_white << kTolerance << false;

  QTest::newRow("TIFF") << MakeTiff(upright, tiff_scratch) << "temp.png" << opaque << kTolerance
                        << false;
  QTest::newRow("TIFF with alpha, LZW")
      << MakeTiff(see_through, tiff_scratch, {.alpha = true, .lzw = true}) << "temp.png" << on_white
      << kTolerance << false;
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
  const QString output = QString::fromStdString(kestrova::JpegPathFor(path.toStdString()));

  const RunResult run = RunConverter({"-out", "jpeg", path});
  QCOMPARE(run.status, QProcess::NormalExit);
  QCOMPARE(run.error_lines, QStringList());
  QCOMPARE(run.exit_code, 0);

  const QByteArray jpeg = ReadFile(output);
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
}

void TestPictureFormats::carriesColourProfileIntoEveryPiece_data() {
  QTest::addColumn<QByteArray>("input");
  const QImage upright = UprightPicture();
  const QByteArray profile = TestRgbProfile();
  QTest::newRow("PNG") << MakePng(upright, profile);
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
  const RunResult run = RunConverter({"-out", "jpeg", path});
  QCOMPARE(run.error_lines, QStringList());
  QCOMPARE(run.exit_code, 0);
  const QString jpeg = sandbox.Path("temp.jpg");
  QVERIFY(JpegProfile(ReadFile(jpeg)) == profile);

  const kestrova::CutResult cut = kestrova::CutJpegIntoPieces(
      jpeg, 2, 3, [&](long long index) { return sandbox.Path(QString("piece%1.png").arg(index)); });
  QVERIFY2(cut.Complete(), qPrintable(cut.failure.Reason()));
  QCOMPARE(cut.written_count, 6);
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
  const RunResult run = RunConverter({"-out", "jpeg", path}, {kBadInputAddressSpace, 0});
  QCOMPARE(run.status, QProcess::NormalExit);
  QCOMPARE(run.exit_code, kExitFailed);
  QCOMPARE(run.error_lines.size(), 1);
  const QString prefix = "kestrova-jpeg: " + path + ": ";
  QVERIFY2(
      run.error_lines.first().startsWith(prefix) && run.error_lines.first().size() > prefix.size(),
      qPrintable(run.error_lines.first()));
  QCOMPARE(FolderEntries(sandbox.path()), QStringList{"temp.png"});
}

void TestPictureFormats::convertsInMemory() {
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
  QCOMPARE(unknown.reason, std::string("unknown picture format"));

  // The PNG-only entry point stays PNG-only.
  const kestrova::JpegBytesResult refused = kestrova::ConvertPngBytesToJpeg(bytes(bmp));
  QVERIFY(!refused.ok);
  QVERIFY(refused.jpeg.empty());
}

KESTROVA_TEST_MAIN(TestPictureFormats)
#include "test_picture_formats.moc"
