#include "picture_reader.h"
#include "picture_splitter.h"
#include "png_writer.h"
#include "test_main.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <stop_token>

using namespace kestrova;

namespace {

// A picture with detail everywhere, so a row given to the wrong piece cannot go unseen; RGBA
// unless told.
bool WritePicture(const QString& path, int width, int height,
                  PngColourType colour_type = PngColourType::kRgba, int bit_depth = 8) {
  const int pixel_bytes = PngChannels(colour_type) * (bit_depth == 16 ? 2 : 1);
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * pixel_bytes);
  std::uint32_t seed = 99;
  for (std::uint8_t& sample : pixels) {
    seed = seed * 1664525u + 1013904223u;
    sample = static_cast<std::uint8_t>(seed >> 25);
  }
  const PngPixels picture{pixels.data(),       width,       height,
                          width * pixel_bytes, colour_type, bit_depth};
  return WritePngFile(picture, path, DefaultPngCompression(), {}).ok;
}

struct Cut {
  SplitOutcome outcome;
  std::vector<std::string> files;
};

Cut CutPicture(const QString& input, const QString& folder, const TileRequest& request, int threads,
               const std::function<void(const PieceOutcome&)>& after_piece = {},
               std::stop_token stop = {}) {
  Cut cut;
  const OpenedSource opened = OpenPicture(QFile::encodeName(input).toStdString());
  if (!opened.reader) {
    cut.outcome.failure = opened.error;
    return cut;
  }
  const TilePlan plan =
      PlanTiles(opened.reader->info().width, opened.reader->info().height, request);
  for (long long j = 0; j < plan.TileCount(); ++j) {
    cut.files.push_back(QFile::encodeName(folder).toStdString() + "/p" + std::to_string(j) +
                        ".png");
  }
  SplitSettings settings;
  settings.threads = threads;
  cut.outcome = SplitPicture(
      *opened.reader, plan, [&](long long j) { return cut.files[static_cast<std::size_t>(j)]; },
      settings, after_piece, std::move(stop));
  return cut;
}

QByteArray ReadAll(const std::string& path) {
  QFile file(QFile::decodeName(QByteArray::fromStdString(path)));
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// True when the file reads whole as a picture of the size.
bool IsWholePiece(const QString& path) {
  const OpenedSource opened = OpenPicture(QFile::encodeName(path).toStdString());
  if (!opened.reader) {
    return false;
  }
  const PictureInfo& info = opened.reader->info();
  std::vector<std::uint8_t> rows(static_cast<std::size_t>(info.width) * info.height *
                                 info.layout.BytesPerPixel());
  return opened.reader->ReadRows(rows.data(), info.width * info.layout.BytesPerPixel(),
                                 info.height) &&
         opened.reader->Finish();
}

}  // namespace

class PictureSplitterTest : public QObject {
  Q_OBJECT

 private slots:
  // The rows reach each piece in order whichever thread adds them and whenever it finishes, so
  // the pieces are the same files, byte for byte, on one thread and on many.
  void threadsWriteTheSameFiles_data() {
    QTest::addColumn<int>("rows");
    QTest::addColumn<int>("cols");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<bool>("grey16");
    QTest::newRow("2 x 3") << 2 << 3 << QSize(301, 403) << false;
    QTest::newRow("10 x 10") << 10 << 10 << QSize(301, 403) << false;
    QTest::newRow("one piece") << 1 << 1 << QSize(301, 403) << false;
    QTest::newRow("more bands than chunks in flight") << 40 << 2 << QSize(301, 403) << false;
    // Pieces of a few hundred bytes, where the compressor's first choices decide the bytes.
    QTest::newRow("tiny 16-bit grey pieces") << 3 << 4 << QSize(32, 32) << true;
  }
  void threadsWriteTheSameFiles() {
    QFETCH(int, rows);
    QFETCH(int, cols);
    QFETCH(QSize, size);
    QFETCH(bool, grey16);
    QTemporaryDir dir;
    const QString input = dir.filePath("in.png");
    QVERIFY(grey16 ? WritePicture(input, size.width(), size.height(), PngColourType::kGrey, 16)
                   : WritePicture(input, size.width(), size.height()));
    TileRequest request;
    request.rows = rows;
    request.cols = cols;
    std::vector<QByteArray> first;
    int run = 0;
    // Each thread count twice, so a run differing from the one before shows too.
    for (const int threads : {1, 2, 8, 1, 2, 8}) {
      const QString out = dir.filePath(QStringLiteral("out%1").arg(run++));
      QVERIFY(QDir().mkdir(out));
      std::vector<std::string> reported;
      const Cut cut = CutPicture(input, out, request, threads, [&](const PieceOutcome& piece) {
        reported.push_back(piece.file);
      });
      QVERIFY2(cut.outcome.Complete(), cut.outcome.failure.c_str());
      QCOMPARE(cut.outcome.written, static_cast<long long>(rows) * cols);
      // Reported in the plan's order, whichever thread finished first.
      QCOMPARE(reported, cut.files);
      for (std::size_t j = 0; j < cut.files.size(); ++j) {
        const QByteArray bytes = ReadAll(cut.files[j]);
        QVERIFY(!bytes.isEmpty());
        if (first.size() < cut.files.size()) {
          first.push_back(bytes);
        } else {
          QVERIFY2(bytes == first[j], cut.files[j].c_str());
        }
      }
    }
  }

  // A stop while several bands are in flight: the pieces reported are whole, nothing else is
  // on disk, no piece is half-written.
  void stopMidPictureLeavesWholePieces_data() {
    QTest::addColumn<int>("threads");
    QTest::addColumn<int>("stop_after");
    QTest::newRow("one thread") << 1 << 3;
    QTest::newRow("8 threads, first band") << 8 << 1;
    QTest::newRow("8 threads, later band") << 8 << 7;
  }
  void stopMidPictureLeavesWholePieces() {
    QFETCH(int, threads);
    QFETCH(int, stop_after);
    QTemporaryDir dir;
    const QString input = dir.filePath("in.png");
    QVERIFY(WritePicture(input, 120, 1200));
    const QString out = dir.filePath("out");
    QVERIFY(QDir().mkdir(out));
    TileRequest request;
    request.rows = 20;
    request.cols = 2;
    std::stop_source stop;
    long long reported = 0;
    const Cut cut = CutPicture(
        input, out, request, threads,
        [&](const PieceOutcome&) {
          if (++reported == stop_after) {
            stop.request_stop();
          }
        },
        stop.get_token());
    QVERIFY(cut.outcome.stopped);
    QCOMPARE(reported, static_cast<long long>(stop_after));
    const QStringList names =
        QDir(out).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    QCOMPARE(names.size(), cut.outcome.written);
    QVERIFY(cut.outcome.written >= stop_after);
    for (const QString& name : names) {
      QVERIFY2(name.endsWith(".png") && !name.startsWith('.'), qPrintable(name));
      QVERIFY2(IsWholePiece(out + '/' + name), qPrintable(name));
    }
  }
};

KESTROVA_TEST_MAIN(PictureSplitterTest)
#include "test_picture_splitter.moc"
