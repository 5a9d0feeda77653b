/*
 * Tests cutting a converted JPEG into a grid of PNG pieces and the PNG encoder behind them.
 * CellGridFor's grid arithmetic is checked first. CutConvertedPicture must then produce pieces
 * equal to Qt's own decoding, reported in index order and byte-identical whatever the writer
 * thread count. Stops, unusable inputs and missing folders must leave only whole pieces. Lower
 * down, SaveBitmapToFile, WritePngFile and EncodePng are tested directly: MIME type choice, short
 * writes keeping the old file, round trips through Qt's reader and refused settings. NoisyPicture
 * feeds every test pixels where a misplaced cell or row cannot match by chance.
 */
#include "imaging_self_test.h"
#include "png_writer.h"
#include "split_picture.h"
#include "test_main.h"
#include "tile_plan.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>

#include <sys/resource.h>
#include <csignal>
#include <numeric>
#include <stop_token>

using namespace kestrova;

// Required for SplitFailureKind to be a QTest data column read with QFETCH.
Q_DECLARE_METATYPE(kestrova::SplitFailureKind)

namespace {

// A picture with detail everywhere, so a cell taken from the wrong place cannot match.
QImage NoisyPicture(int width, int height) {
  QImage image(width, height, QImage::Format_RGB888);
  quint32 seed = 12345;
  for (int y = 0; y < height; ++y) {
    uchar* row = image.scanLine(y);
    // Only width * 3 bytes are filled, leaving any row padding alone. The x + y term and the uchar
    // wrap keep even neighbouring samples from repeating.
    for (int x = 0; x < width * 3; ++x) {
      seed = seed * 1664525u + 1013904223u;
      row[x] = static_cast<uchar>((seed >> 24) / 2 + x + y);
    }
  }
  return image;
}

// A baseline JPEG of the noisy picture, in colour or in grey.
QString WriteJpeg(const QTemporaryDir& dir, int width, int height, bool grey = false) {
  const QString path = dir.filePath("temp.jpg");
  QImage picture = NoisyPicture(width, height);
  if (grey) {
    picture.convertTo(QImage::Format_Grayscale8);
  }
  // Quality 95; on failure an empty path comes back, which callers check with isEmpty.
  if (!picture.save(path, "JPEG", 95)) {
    return {};
  }
  return path;
}

// The colour type in a PNG file's header.
int PngColourTypeOf(const QString& path) {
  QFile file(path);
  const QByteArray head = file.open(QIODevice::ReadOnly) ? file.read(26) : QByteArray();
  // By the PNG format, the 8-byte signature is followed by IHDR's length, type, width, height and
  // bit depth, which puts the colour type at byte 25. Files shorter than 26 bytes give −1.
  return head.size() == 26 ? head[25] : -1;
}

QString PiecePath(const QString& folder, long long index) {
  // One-based and padded to four digits: index 0 gives piece_0001.png and index 9 gives
  // piece_0010.png; from index 9999 on the number is wider.
  return QStringLiteral("%1/piece_%2.png").arg(folder).arg(index + 1, 4, 10, QLatin1Char('0'));
}

// The rows pass −1, 0, 3 and 5; 0 is the case the data names as writing on the calling thread.
SplitOptions WriterThreads(int threads) {
  SplitOptions options;
  options.writer_threads = threads;
  return options;
}

QStringList Entries(const QString& folder) {
  // Sorted by name so lists compare stably; Hidden is included so a leftover dot-file would show.
  return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

}  // namespace

class PiecesTest : public QObject {
  Q_OBJECT

 private slots:
  // A cell is width / cols by height / rows, with the remainder dropped: 100 / 7 = 14 and 60 / 3 =
  // 20. A grid with more columns than pixels, zero or negative counts, or over 32767 is refused;
  // 65500 / 32767 gives cells 1 wide.
  void cellGrid_data() {
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<int>("rows");
    QTest::addColumn<int>("cols");
    QTest::addColumn<int>("cell_width");  // 0: refused
    QTest::addColumn<int>("cell_height");
    QTest::newRow("remainder dropped") << 100 << 60 << 3 << 7 << 14 << 20;
    QTest::newRow("whole picture") << 100 << 60 << 1 << 1 << 100 << 60;
    QTest::newRow("one pixel cells") << 7 << 3 << 3 << 7 << 1 << 1;
    QTest::newRow("too many columns") << 6 << 60 << 1 << 7 << 0 << 0;
    QTest::newRow("too many rows") << 100 << 2 << 3 << 1 << 0 << 0;
    QTest::newRow("no rows") << 100 << 60 << 0 << 1 << 0 << 0;
    QTest::newRow("negative columns") << 100 << 60 << 1 << -3 << 0 << 0;
    QTest::newRow("beyond 16 bits") << 100000 << 60 << 1 << 32768 << 0 << 0;
    QTest::newRow("largest grid number") << 65500 << 60 << 1 << 32767 << 1 << 60;
  }
  void cellGrid() {
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(int, rows);
    QFETCH(int, cols);
    QFETCH(int, cell_width);
    QFETCH(int, cell_height);
    const CellGridResult grid = CellGridFor(width, height, rows, cols);
    // A zero cell_width in the data marks a refused grid; sizes are compared only for accepted
    // ones.
    QCOMPARE(grid.ok(), cell_width != 0);
    if (grid.ok()) {
      QCOMPARE(grid.grid.cell_width, cell_width);
      QCOMPARE(grid.grid.cell_height, cell_height);
    }
  }

  void piecesAreCellsOfTheDecodedPicture_data() {
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<int>("rows");
    QTest::addColumn<int>("cols");
    QTest::addColumn<int>("threads");
    QTest::addColumn<bool>("grey");
    QTest::newRow("3 x 7 of 100 x 60") << 100 << 60 << 3 << 7 << -1 << false;
    QTest::newRow("3 x 7, written on the calling thread") << 100 << 60 << 3 << 7 << 0 << false;
    QTest::newRow("1 x 1") << 100 << 60 << 1 << 1 << -1 << false;
    QTest::newRow("2 x 3 of odd size") << 333 << 101 << 2 << 3 << -1 << false;
    // Thirty rows over 30 pixels make each band one pixel row tall, and five threads exceed what
    // two cells per band can use.
    QTest::newRow("one row of pixels per band, more threads than cells")
        << 40 << 30 << 30 << 2 << 5 << false;
    QTest::newRow("grey JPEG") << 100 << 60 << 2 << 3 << -1 << true;
  }
  void piecesAreCellsOfTheDecodedPicture() {
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(int, rows);
    QFETCH(int, cols);
    QFETCH(int, threads);
    QFETCH(bool, grey);
    QTemporaryDir dir;
    const QString jpeg = WriteJpeg(dir, width, height, grey);
    QVERIFY(!jpeg.isEmpty());
    // Confirms Qt really wrote a grey JPEG when asked, so the grey row tests grey input.
    QCOMPARE(QImage(jpeg).format() == QImage::Format_Grayscale8, grey);
    const QString out = dir.filePath("out");
    QVERIFY(QDir().mkdir(out));

    QList<long long> seen;
    // The empty braces are a stop token that never stops; pieces_done − 1 is the index of the
    // piece just reported.
    const SplitResult result = CutConvertedPicture(
        jpeg, rows, cols, [&](long long index) { return PiecePath(out, index); },
        WriterThreads(threads), {},
        [&](const SplitProgress& progress) {
          QVERIFY(progress.piece_written);
          seen << progress.pieces_done - 1;
        });
    QVERIFY2(result.Complete(), qPrintable(result.failure.Reason()));
    QCOMPARE(result.pieces_written, static_cast<long long>(rows) * cols);
    // Reported in index order, whichever thread wrote them.
    QList<long long> in_order(rows * cols);
    std::iota(in_order.begin(), in_order.end(), 0LL);
    QCOMPARE(seen, in_order);
    QCOMPARE(Entries(out).size(), rows * cols);

    // The pieces must equal Qt's own decoding of the same JPEG exactly, not merely be close to it.
    const QImage decoded = QImage(jpeg).convertToFormat(QImage::Format_RGB888);
    const int cell_width = width / cols;
    const int cell_height = height / rows;
    for (int j = 0; j < rows * cols; ++j) {
      // Cells of a bitmap: RGB whatever the JPEG holds, a grey one's grey in each channel.
      QCOMPARE(PngColourTypeOf(PiecePath(out, j)), int(PngColourType::kRgb));
      const QImage piece(PiecePath(out, j));
      QCOMPARE(piece.size(), QSize(cell_width, cell_height));
      QVERIFY(!piece.hasAlphaChannel());
      const QImage cell =
          decoded.copy((j % cols) * cell_width, (j / cols) * cell_height, cell_width, cell_height);
      QVERIFY2(piece.convertToFormat(QImage::Format_RGB888) == cell,
               qPrintable(QStringLiteral("piece %1").arg(j)));
    }
  }

  // Writer threads change when a piece is written, never what: the same files, byte for byte.
  void writerThreadsWriteTheSameFiles() {
    QTemporaryDir dir;
    const QString jpeg = WriteJpeg(dir, 301, 203);
    QVERIFY(!jpeg.isEmpty());
    QStringList folders;
    // Zero writes on the calling thread, three uses writer threads; each run gets its own folder
    // so both sets of files can be compared.
    for (const int threads : {0, 3}) {
      folders << dir.filePath(QStringLiteral("out%1").arg(threads));
      QVERIFY(QDir().mkdir(folders.last()));
      const SplitResult result = CutConvertedPicture(
          jpeg, 5, 4, [&](long long index) { return PiecePath(folders.last(), index); },
          WriterThreads(threads));
      QVERIFY2(result.Complete(), qPrintable(result.failure.Reason()));
    }
    const QStringList names = Entries(folders[0]);
    QCOMPARE(names.size(), 20);
    // Both folders must hold the same 20 names before their contents are compared.
    QCOMPARE(Entries(folders[1]), names);
    for (const QString& name : names) {
      QFile a(folders[0] + '/' + name);
      QFile b(folders[1] + '/' + name);
      QVERIFY(a.open(QIODevice::ReadOnly) && b.open(QIODevice::ReadOnly));
      QVERIFY2(a.readAll() == b.readAll(), qPrintable(name));
    }
  }

  // A stop between two pieces: the pieces reported stay, pieces already being written are
  // finished and counted, nothing half-written or temporary is left, and nothing is reported
  // after the stop.
  void stopBetweenPieces_data() {
    QTest::addColumn<int>("threads");
    QTest::addColumn<int>("stop_after");
    QTest::newRow("calling thread, first band") << 0 << 2;
    QTest::newRow("calling thread, later band") << 0 << 9;
    QTest::newRow("writer threads, first band") << 3 << 2;
    QTest::newRow("writer threads, later band") << 3 << 9;
  }
  void stopBetweenPieces() {
    QFETCH(int, threads);
    QFETCH(int, stop_after);
    QTemporaryDir dir;
    const QString jpeg = WriteJpeg(dir, 160, 120);
    QVERIFY(!jpeg.isEmpty());
    const QString out = dir.filePath("out");
    QVERIFY(QDir().mkdir(out));
    QList<long long> seen;
    std::stop_source stop;
    const SplitResult result = CutConvertedPicture(
        jpeg, 4, 4, [&](long long index) { return PiecePath(out, index); }, WriterThreads(threads),
        stop.get_token(),
        [&](const SplitProgress& progress) {
          seen << progress.pieces_done - 1;
          // The stop is requested again on every later report, but seen must end at exactly
          // stop_after, so nothing may be reported after the first request.
          if (seen.size() >= stop_after) {
            stop.request_stop();
          }
        });
    QVERIFY(result.stopped);
    QCOMPARE(result.failure.kind, SplitFailureKind::kStopped);
    QCOMPARE(seen.size(), stop_after);
    const QStringList pieces = Entries(out);
    QCOMPARE(pieces.size(), result.pieces_written);
    QVERIFY(result.pieces_written >= stop_after);
    // No more than the rest of the band the stop came in.
    QVERIFY(result.pieces_written <= (stop_after / 4 + 1) * 4);
    if (threads == 0) {
      // On the calling thread nothing is written ahead, so exactly the reported pieces exist.
      QCOMPARE(result.pieces_written, static_cast<long long>(stop_after));
    }
    for (const QString& name : pieces) {
      QVERIFY2(name.startsWith("piece_") && name.endsWith(".png"), qPrintable(name));
      // 160 / 4 by 120 / 4 gives 40 × 30 for every piece left.
      QCOMPARE(QImage(out + '/' + name).size(), QSize(40, 30));
    }
  }

  void unusablePicturesWriteNothing_data() {
    QTest::addColumn<QByteArray>("kind");
    QTest::addColumn<SplitFailureKind>("kind_expected");
    QTest::newRow("grid finer than picture")
        << QByteArray("fine") << SplitFailureKind::kGridFinerThanPicture;
    QTest::newRow("missing") << QByteArray("missing") << SplitFailureKind::kConvertedUnreadable;
    QTest::newRow("not a JPEG") << QByteArray("text") << SplitFailureKind::kConvertedUnreadable;
    QTest::newRow("truncated") << QByteArray("truncated") << SplitFailureKind::kConvertedUnreadable;
  }
  void unusablePicturesWriteNothing() {
    QFETCH(QByteArray, kind);
    QFETCH(SplitFailureKind, kind_expected);
    QTemporaryDir dir;
    QString jpeg = WriteJpeg(dir, 100, 60);
    int rows = 2;
    if (kind == "fine") {
      // 61 rows over a 60-pixel picture is finer than the picture.
      rows = 61;
    } else if (kind == "missing") {
      QVERIFY(QFile::remove(jpeg));
    } else {
      QFile file(jpeg);
      QVERIFY(file.open(QIODevice::ReadWrite));
      if (kind == "text") {
        // Emptied first so none of the JPEG is left under the text.
        file.resize(0);
        file.write("this is no picture");
      } else {
        // The header survives; the picture data stops halfway.
        file.resize(file.size() / 2);
      }
    }
    const QString out = dir.filePath("out");
    QVERIFY(QDir().mkdir(out));
    const SplitResult result =
        CutConvertedPicture(jpeg, rows, 3, [&](long long index) { return PiecePath(out, index); });
    QVERIFY(!result.Complete());
    QVERIFY2(result.failure.kind == kind_expected, qPrintable(result.failure.Reason()));
    if (kind != "truncated") {
      // Only the truncated file may have written pieces before the damage was found.
      QCOMPARE(result.pieces_written, 0LL);
    }
    // The first band lies before the damage, so at most its pieces were written.
    QVERIFY(Entries(out).size() == result.pieces_written);
    // The grid is 2 × 3, so fewer than six pieces means the cut never completed.
    QVERIFY(result.pieces_written < 6);
  }

  void existingPieceReplaced() {
    QTemporaryDir dir;
    const QString jpeg = WriteJpeg(dir, 20, 10);
    const QString piece = dir.filePath("piece_0001.png");
    QFile old(piece);
    QVERIFY(old.open(QIODevice::WriteOnly));
    old.write("an older piece");
    old.close();
    // Every index maps to the one existing path; the older contents must be replaced by a 20 × 10
    // picture.
    const SplitResult result = CutConvertedPicture(jpeg, 1, 1, [&](long long) { return piece; });
    QVERIFY(result.Complete());
    QCOMPARE(QImage(piece).size(), QSize(20, 10));
    // Only the piece and the JPEG remain, so no temporary file was left beside the piece.
    QCOMPARE(Entries(dir.path()), (QStringList{"piece_0001.png", "temp.jpg"}));
  }

  void piecesIntoVanishedFolderFail() {
    QTemporaryDir dir;
    const QString jpeg = WriteJpeg(dir, 20, 10);
    const QString gone = dir.filePath("gone");
    const SplitResult result =
        CutConvertedPicture(jpeg, 1, 2, [&](long long index) { return PiecePath(gone, index); });
    // Each piece fails on its own: both are counted, each failure carries its index and a reason,
    // and the folder is not created.
    QCOMPARE(result.failure.kind, SplitFailureKind::kPiecesNotWritten);
    QCOMPARE(result.pieces_not_written, 2LL);
    QCOMPARE(result.piece_failures.size(), size_t{2});
    QCOMPARE(result.piece_failures[1].index, 1LL);
    QVERIFY(!result.piece_failures[0].reason.isEmpty());
    QVERIFY(!QFileInfo::exists(gone));
  }

  void saveBitmapByMimeType_data() {
    QTest::addColumn<QString>("mime_type");
    QTest::addColumn<bool>("written");
    QTest::newRow("image/png") << "image/png" << true;
    QTest::newRow("IMAGE/PNG") << "IMAGE/PNG" << true;
    QTest::newRow("Image/Png") << "Image/Png" << true;
    QTest::newRow("image/jpeg") << "image/jpeg" << false;
    QTest::newRow("image/bmp") << "image/bmp" << false;
    QTest::newRow("empty") << "" << false;
  }
  // The MIME type is matched without regard to case, and only PNG is written. FindEncoderClsid
  // agrees with SaveBitmapToFile for every type, and no file appears when the type is refused.
  void saveBitmapByMimeType() {
    QFETCH(QString, mime_type);
    QFETCH(bool, written);
    QTemporaryDir dir;
    const QImage picture = NoisyPicture(5, 4);
    const QString path = dir.filePath("piece.png");
    QCOMPARE(SaveBitmapToFile({picture.constBits(), 5, 4, picture.bytesPerLine()}, path, mime_type),
             written);
    QCOMPARE(FindEncoderClsid(mime_type), written);
    QCOMPARE(QFileInfo::exists(path), written);
    if (written) {
      QCOMPARE(QImage(path).convertToFormat(QImage::Format_RGB888), picture);
    }
  }

  void shortWriteLeavesNoFile() {
    QTemporaryDir dir;
    const QImage picture = NoisyPicture(300, 300);
    const QString path = dir.filePath("piece.png");
    QFile old(path);
    QVERIFY(old.open(QIODevice::WriteOnly));
    old.write("the piece before");
    old.close();
    // A file size limit makes the system refuse the write halfway, as a full disk would.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    QVERIFY(::getrlimit(RLIMIT_FSIZE, &saved) == 0);
    rlimit limited = saved;
    // A 4096-byte limit is well under the encoded size of 300 × 300 noise, so the write fails
    // partway.
    limited.rlim_cur = 4096;
    QVERIFY(::setrlimit(RLIMIT_FSIZE, &limited) == 0);
    const PngWriteResult result =
        WritePngFile({picture.constBits(), 300, 300, picture.bytesPerLine()}, path);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, SIG_DFL);
    QVERIFY(!result.ok);
    QVERIFY(!result.reason.isEmpty());
    // After the failure the old contents stay and no other file is left in the folder.
    QCOMPARE(Entries(dir.path()), QStringList{"piece.png"});
    QFile kept(path);
    QVERIFY(kept.open(QIODevice::ReadOnly));
    QCOMPARE(kept.readAll(), QByteArray("the piece before"));
  }

  // Our own encoder against Qt's PNG reader, for every filter and level and for the shapes that
  // cross its internal boundaries: several compression runs and IDAT chunks, a row longer than
  // a run, a single pixel and a flat picture full of long matches.
  void encodedPicturesDecodeUnchanged_data() {
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<bool>("noisy");
    QTest::addColumn<int>("level");
    QTest::addColumn<int>("filter");
    QTest::addColumn<bool>("small");
    const char* const filters[] = {"none", "sub", "up", "average", "paeth"};
    // Level 1 with each of the five filters, named in the same order as PngFilter's values.
    for (int filter = 0; filter < 5; ++filter) {
      QTest::addRow("37x23 %s", filters[filter]) << 37 << 23 << true << 1 << filter << false;
    }
    for (int level = 0; level <= 3; ++level) {
      // Levels 0 to 3, all with filter 2, the "up" filter in the list above.
      QTest::addRow("500x700 level %d", level) << 500 << 700 << true << level << 2 << false;
    }
    QTest::newRow("one pixel") << 1 << 1 << true << 1 << 4 << false;
    QTest::newRow("row longer than a run") << 100000 << 3 << true << 1 << 2 << false;
    QTest::newRow("flat") << 1500 << 900 << false << 1 << 2 << false;
    QTest::newRow("flat, paeth") << 1500 << 900 << false << 3 << 4 << false;
    // The small pieces: zlib and a filter chosen per row, over the same boundaries.
    QTest::newRow("small, 500x700") << 500 << 700 << true << 0 << 0 << true;
    QTest::newRow("small, one pixel") << 1 << 1 << true << 0 << 0 << true;
    QTest::newRow("small, row longer than a run") << 100000 << 3 << true << 0 << 0 << true;
    QTest::newRow("small, flat") << 1500 << 900 << false << 0 << 0 << true;
  }

  void encodedPicturesDecodeUnchanged() {
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(bool, noisy);
    QFETCH(int, level);
    QFETCH(int, filter);
    QFETCH(bool, small);
    QImage picture = NoisyPicture(width, height);
    if (!noisy) {
      picture.fill(Qt::white);
      for (int y = 0; y < height; ++y) {
        // One coloured pixel per row at column (y * 7) % width, so rows differ while most bytes
        // repeat: row 3 has it at column 21.
        picture.setPixelColor((y * 7) % width, y, QColor(200, 30, 60));
      }
    }
    // Small rows ignore the level and filter columns and use SmallPngCompression.
    const PngCompression compression =
        small ? SmallPngCompression() : PngCompression{level, static_cast<PngFilter>(filter)};
    const QByteArray png =
        EncodePng({picture.constBits(), width, height, picture.bytesPerLine()}, compression);
    QImage decoded;
    QVERIFY(decoded.loadFromData(png, "PNG"));
    QCOMPARE(decoded.convertToFormat(QImage::Format_RGB888), picture);
  }

  void unknownSettingsWriteNothing() {
    QTemporaryDir dir;
    const QImage picture = NoisyPicture(20, 20);
    const RgbView view{picture.constBits(), 20, 20, picture.bytesPerLine()};
    // Level 4 and filter value 5 are both refused: EncodePng returns empty, WritePngFile fails,
    // and not even a temporary file is left.
    QVERIFY(EncodePng(view, {4, PngFilter::kUp}).isEmpty());
    QVERIFY(EncodePng(view, {1, static_cast<PngFilter>(5)}).isEmpty());
    QVERIFY(!WritePngFile(view, dir.filePath("piece.png"), {4, PngFilter::kUp}).ok);
    QCOMPARE(Entries(dir.path()), QStringList());
  }

  // The built-in imaging check must report success in this build.
  void imagingSelfTest() { QVERIFY(ImagingSelfTest()); }
};

KESTROVA_TEST_MAIN(PiecesTest)
#include "test_pieces.moc"
