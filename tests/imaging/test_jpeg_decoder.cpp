// The JPEG decoder is handed a mapped file a step at a time, giving back the pages behind it: a
// picture read that way is the one the library reads from memory in one piece, also when a
// marker it skips or a picture cut short lies past the first step.

#include "converter_fixtures.h"
#include "picture_reader.h"
#include "test_main.h"
#include "test_pictures.h"

#include <QTemporaryDir>

#include <jpeglib.h>
#include <cstdio>
#include <vector>

using namespace kestrova;
using namespace kestrova::testing;

namespace {

// `count` application segments of the largest size, which the decoder skips, after the start
// marker.
QByteArray WithSkippedSegments(const QByteArray& jpeg, int count) {
  QByteArray segment(2 + 65535, 'x');
  segment[0] = char(0xFF);
  segment[1] = char(0xEF);  // APP15
  segment[2] = char(0xFF);
  segment[3] = char(0xFF);
  return jpeg.left(2) + segment.repeated(count) + jpeg.mid(2);
}

// The rows as libjpeg decodes them from memory, all bytes given at once.
std::vector<std::uint8_t> DecodedInOnePiece(const QByteArray& jpeg, int& width) {
  jpeg_decompress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(jpeg.constData()),
               static_cast<unsigned long>(jpeg.size()));
  jpeg_read_header(&info, TRUE);
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  width = static_cast<int>(info.output_width);
  const std::size_t row_bytes = std::size_t(info.output_width) * 3;
  std::vector<std::uint8_t> pixels(row_bytes * info.output_height);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = pixels.data() + info.output_scanline * row_bytes;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return pixels;
}

struct Read {
  Failure failure;
  int width = 0;
  std::vector<std::uint8_t> pixels;
};

Read ReadThroughFile(const QString& path) {
  Read read;
  OpenedSource opened = OpenPicture(QFile::encodeName(path).toStdString());
  if (!opened.reader) {
    read.failure = opened.failure;
    return read;
  }
  const PictureInfo& info = opened.reader->info();
  read.width = info.width;
  const std::size_t row_bytes = std::size_t(info.width) * info.layout.BytesPerPixel();
  read.pixels.resize(row_bytes * info.height);
  if (!opened.reader->ReadRows(read.pixels.data(), static_cast<std::ptrdiff_t>(row_bytes),
                               info.height) ||
      !opened.reader->Finish()) {
    read.failure = opened.reader->failure();
  }
  return read;
}

bool WriteFile(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

}  // namespace

class JpegDecoderTest : public QObject {
  Q_OBJECT

 private slots:
  void readInStepsAsInOnePiece_data() {
    QTest::addColumn<QByteArray>("jpeg");
    JpegOptions progressive;
    progressive.progressive = true;
    const QImage noise = Noise(1600, 1200);
    QTest::newRow("baseline") << MakeJpeg(noise);
    QTest::newRow("progressive") << MakeJpeg(noise, progressive);
    // 40 segments of 64 KiB: a skip crosses each step of the input.
    QTest::newRow("skipped segments") << WithSkippedSegments(MakeJpeg(Noise(300, 200)), 40);
  }

  void readInStepsAsInOnePiece() {
    QFETCH(QByteArray, jpeg);
    QVERIFY2(jpeg.size() > (2 << 20), "the JPEG must reach past the decoder's first steps");
    QTemporaryDir folder;
    const QString path = folder.filePath("big.jpg");
    QVERIFY(WriteFile(path, jpeg));
    int width = 0;
    const std::vector<std::uint8_t> expected = DecodedInOnePiece(jpeg, width);
    const Read read = ReadThroughFile(path);
    QCOMPARE(Describe(read.failure), std::string());
    QCOMPARE(read.width, width);
    QVERIFY(read.pixels == expected);
  }

  void cutShortPastTheFirstStep() {
    const QByteArray jpeg = MakeJpeg(Noise(1600, 1200));
    QVERIFY(jpeg.size() > (3 << 20));
    QTemporaryDir folder;
    const QString path = folder.filePath("cut.jpg");
    QVERIFY(WriteFile(path, jpeg.left(jpeg.size() - (1 << 20) - 5)));
    QCOMPARE(ReadThroughFile(path).failure.kind, FailureKind::kCutShort);
  }
};

KESTROVA_TEST_MAIN(JpegDecoderTest)
#include "test_jpeg_decoder.moc"
