/*
 * Builds one picture in JPEG (four orientation tags), PNG, BMP, GIF, TIFF (tagged 6) and WebP,
 * some stored rotated or carrying an RGB profile. Each is split with a 1 x 1 grid, and the single
 * PNG piece is compared with the upright picture within a tolerance given per row. The test also
 * checks whether the profile was carried over.
 */
#include "converter_fixtures.h"
#include "test_main.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdlib>

using namespace kestrova::testing;

Q_DECLARE_METATYPE(kestrova::testing::BmpKind)

namespace {

// The largest difference of any channel between two pictures of one size, or 256 when their
// sizes differ.
int LargestDifference(const QImage& a, const QImage& b) {
  // 256 is more than any 8-bit channel difference, so pictures of different sizes fail every
  // tolerance.
  if (a.size() != b.size()) {
    return 256;
  }
  // Both pictures are converted to RGB888, so alpha is left out and rows compare byte by byte at
  // three bytes per pixel.
  const QImage left = a.convertToFormat(QImage::Format_RGB888);
  const QImage right = b.convertToFormat(QImage::Format_RGB888);
  int largest = 0;
  for (int y = 0; y < left.height(); ++y) {
    for (int x = 0; x < left.width() * 3; ++x) {
      largest = std::max(largest, std::abs(left.constScanLine(y)[x] - right.constScanLine(y)[x]));
    }
  }
  return largest;
}

}  // namespace

// Every format the converter reads splits upright, with its profile; lossy inputs within a few
// levels (flat blocks keep their colour in a JPEG).
class TestSplitCliFormats : public QObject {
  Q_OBJECT

 private slots:
  void FormatsSplitUpright_data() {
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<int>("tolerance");
    QTest::addColumn<bool>("keeps_profile");
    const QImage upright = UprightPicture();
    const QByteArray profile = TestRgbProfile();
    // Each JPEG is stored rotated for its tag, so only a reader that applies the tag gives back
    // the upright picture. A tolerance of 6 allows for lossy coding.
    for (int orientation : {1, 3, 6, 8}) {
      QTest::addRow("JPEG, orientation %d", orientation)
          << MakeJpeg(StoredForOrientation(upright, orientation), {orientation, true, profile}) << 6
          << true;
    }
    QTest::newRow("PNG") << MakePng(upright, profile) << 0 << true;
    QTest::newRow("BMP") << MakeBmp(upright, BmpKind::kRgb24) << 0 << false;
    QTest::newRow("GIF") << MakeGif(upright) << 0 << false;
    // MakeTiff writes through a file, so it needs a scratch folder that lasts for the rest of this
    // function.
    QTemporaryDir scratch;
    QTest::newRow("TIFF, orientation 6")
        << MakeTiff(StoredForOrientation(upright, 6), scratch.filePath("t.tif"), {6, profile}) << 0
        << true;
    QTest::newRow("WebP") << MakeWebp(upright, WebpKind::kLossless) << 0 << false;
  }

  void FormatsSplitUpright() {
    QFETCH(QByteArray, file);
    QFETCH(int, tolerance);
    QFETCH(bool, keeps_profile);
    QTemporaryDir dir;
    // Every format is saved under the same name, so the extension gives no hint of the format.
    QFile input(dir.filePath("in.pic"));
    QVERIFY(input.open(QIODevice::WriteOnly));
    input.write(file);
    input.close();
    QProcess split;
    split.start(qEnvironmentVariable("KESTROVA_PROGRAM_DIR") + "/kestrova-split",
                {"-q", "-g", "1x1", "-o", dir.path(), input.fileName()});
    QVERIFY(split.waitForFinished(60000));
    QVERIFY2(split.exitCode() == 0, split.readAllStandardError().constData());
    QFile piece(dir.filePath("in_0001.png"));
    QVERIFY(piece.open(QIODevice::ReadOnly));
    const QByteArray png = piece.readAll();
    QVERIFY(LargestDifference(QImage::fromData(png), UprightPicture()) <= tolerance);
    // Only the PNG, JPEG and TIFF rows carry the profile through to the piece.
    QCOMPARE(PngProfile(png) == TestRgbProfile(), keeps_profile);
  }
};

KESTROVA_TEST_MAIN(TestSplitCliFormats)
#include "test_split_cli_formats.moc"
