/*
 * Checks how a picture file becomes a thumbnail and a grid preview, how thumbnails are cached and
 * stopped off the caller's thread, and what the file list shows when the pointer rests on a row.
 * MakeThumbnail reads a path into a PictureThumbnail: picture size, small image, failure text,
 * decoded size and largest buffer. MakeGridPreview then combines that thumbnail with the rows and
 * columns field text into a GridPreview text and image. ThumbnailCache runs a given maker function
 * and announces each result with thumbnailReady. Find gives nullptr until that result is there.
 * One case needs its own process, so main runs this program again with "--close-during-preview"
 * before any test object exists.
 */
#include "conversion_failure.h"
#include "converter_fixtures.h"
#include "deadline.h"
#include "file_list_view.h"
#include "form1_fixture.h"
#include "grid_preview.h"
#include "jpeg_decoder.h"
#include "picture_thumbnail.h"
#include "sandbox_dir.h"
#include "test_main.h"
#include "thumbnail_cache.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QHelpEvent>
#include <QLineEdit>
#include <QProcess>
#include <QSignalSpy>
#include <QThread>
#include <QTimer>
#include <QToolTip>

#include <sys/stat.h>

using namespace kestrova;
using namespace kestrova::testing;

namespace {

// Builds a thumbnail as if a picture of `size` had been read: the image takes the size
// ThumbnailSizeFor gives for kThumbnailSide and is filled grey, and the failure is left empty so a
// test row can set it.
PictureThumbnail ReadPicture(QSize size) {
  PictureThumbnail thumbnail;
  thumbnail.picture_size = size;
  thumbnail.image = QImage(ThumbnailSizeFor(size, kThumbnailSide), QImage::Format_RGB888);
  thumbnail.image.fill(Qt::gray);
  return thumbnail;
}

// One flat colour, 40/160/90, so a thumbnail's middle pixel can be checked against it whatever
// scaling or compression the format applied.
QImage Flat(QSize size) {
  QImage image(size, QImage::Format_RGB32);
  image.fill(QColor(40, 160, 90));
  return image;
}

// The child side of closingDuringAPreviewEndsTheProgram: a window whose list holds `file`, closed
// as soon as the pointer has rested on its row (its preview is being made).
int CloseDuringPreviewChild(int argc, char** argv) {
  // Test mode points QStandardPaths at test locations, so the child's window does not read or
  // write the user's real settings.
  QStandardPaths::setTestModeEnabled(true);
  QApplication app(argc, argv);
  Form1Fixture fixture;
  Form1& window = fixture.Start();
  window.show();
  // main only calls this when argc > 2, so argv[2], the file to list, is there.
  window.OpenPaths({QString::fromLocal8Bit(argv[2])});
  // A zero-delay shot runs once app.exec has started the loop, so the window is shown and row 0
  // exists. The tool-tip event starts that row's preview, and the window is closed at once while
  // it is still being made.
  QTimer::singleShot(0, &window, [&window] {
    FileListView& list = window.file_list();
    const QPoint on_row = list.visualItemRect(list.topLevelItem(0)).center();
    QHelpEvent event(QEvent::ToolTip, on_row, list.viewport()->mapToGlobal(on_row));
    QCoreApplication::sendEvent(list.viewport(), &event);
    window.close();
  });
  return app.exec();
}

}  // namespace

class GridPreviewTest : public QObject {
  Q_OBJECT

 private slots:
  // Each row gives the picture size, an optional failure and the raw field text, plus the expected
  // text. Example "uneven both": 602 / 3 = 200 remainder 2 and 401 / 2 = 200 remainder 1, so 2
  // columns and 1 row of pixels are left out.
  void previewText_data() {
    QTest::addColumn<QSize>("picture");
    QTest::addColumn<QString>("failure");
    QTest::addColumn<QString>("rows");
    QTest::addColumn<QString>("cols");
    QTest::addColumn<QString>("text");
    const QString head = QStringLiteral("pic.png: 600 × 400 pixels\n");
    QTest::newRow("even") << QSize(600, 400) << QString() << "2"
                          << "3"
                          << head +
                                 "Each piece: 200 × 200 pixels; 2 rows × 3 columns make 6 "
                                 "pieces.\nEvery pixel is in a piece.";
    QTest::newRow("uneven both") << QSize(602, 401) << QString() << "2"
                                 << "3"
                                 << "pic.png: 602 × 401 pixels\nEach piece: 200 × 200 pixels; 2 "
                                    "rows × 3 columns make 6 pieces.\nThe rightmost 2 pixel "
                                    "columns and the bottom 1 pixel row are not in any piece.";
    QTest::newRow("one column left") << QSize(601, 400) << QString() << "1"
                                     << "3"
                                     << "pic.png: 601 × 400 pixels\nEach piece: 200 × 400 "
                                        "pixels; 1 row × 3 columns make 3 pieces.\nThe rightmost "
                                        "1 pixel column is not in any piece.";
    QTest::newRow("rows left") << QSize(600, 403) << QString() << "4"
                               << "1"
                               << "pic.png: 600 × 403 pixels\nEach piece: 600 × 100 pixels; 4 "
                                  "rows × 1 column make 4 pieces.\nThe bottom 3 pixel rows are "
                                  "not in any piece.";
    // Field text is read by its leading number: " 2 rows" reads as 2 and "3x" as 3, giving the
    // same text as the "even" row.
    QTest::newRow("leading numbers") << QSize(600, 400) << QString() << " 2 rows"
                                     << "3x"
                                     << head +
                                            "Each piece: 200 × 200 pixels; 2 rows × 3 "
                                            "columns make 6 pieces.\nEvery pixel is in a "
                                            "piece.";
    // Integer division gives 3 / 5 = 0, so each piece would be 0 pixels wide and the file yields
    // no pieces.
    QTest::newRow("finer across") << QSize(3, 2) << QString() << "1"
                                  << "5"
                                  << "pic.png: 3 × 2 pixels\nThe grid is finer than the picture: "
                                     "5 columns across 3 pixels make pieces 0 pixels wide.\nThis "
                                     "file gives no pieces.";
    QTest::newRow("finer both") << QSize(1, 2) << QString() << "3"
                                << "2"
                                << "pic.png: 1 × 2 pixels\nThe grid is finer than the picture: 2 "
                                   "columns across 1 pixel make pieces 0 pixels wide.\nThe grid "
                                   "is finer than the picture: 3 rows down 2 pixels make pieces "
                                   "0 pixels high.\nThis file gives no pieces.";
    // Both fields must hold a number from 1 to 32767. When both are outside, as with 0 and 40000,
    // each gets its own line, rows first.
    QTest::newRow("rows not a number")
        << QSize(600, 400) << QString() << "abc"
        << "3" << head + "Rows \"abc\" is not a number from 1 to 32767.";
    QTest::newRow("neither a number") << QSize(600, 400) << QString() << "0"
                                      << "40000"
                                      << head +
                                             "Rows \"0\" is not a number from 1 to 32767.\n"
                                             "Columns \"40000\" is not a number from 1 to "
                                             "32767.";
    // A failed read replaces the whole description with the file name and the failure, followed by
    // a full stop.
    QTest::newRow("not a picture") << QSize() << "not a picture Kestrova can read"
                                   << "2"
                                   << "3"
                                   << "pic.png: not a picture Kestrova can read.";
    QTest::newRow("damaged") << QSize() << "the file is damaged (a checksum does not match)"
                             << "2"
                             << "3"
                             << "pic.png: the file is damaged (a checksum does not match).";
  }
  void previewText() {
    QFETCH(QSize, picture);
    QFETCH(QString, failure);
    QFETCH(QString, rows);
    QFETCH(QString, cols);
    QFETCH(QString, text);
    PictureThumbnail thumbnail = ReadPicture(picture);
    thumbnail.failure = failure;
    // The path has a folder, but the expected text starts with "pic.png", so only the file name is
    // shown.
    const GridPreview preview = MakeGridPreview("/somewhere/pic.png", thumbnail, rows, cols);
    QCOMPARE(preview.text, text);
    // The preview image is null exactly when the thumbnail carries a failure.
    QCOMPARE(preview.image.isNull(), !failure.isEmpty());
  }

  // The grid is drawn over the picture and the left-out edge is tinted red.
  void drawsTheGridAndTheLeftOutEdge() {
    // White fill, so any pixel that is not white was drawn by the preview.
    PictureThumbnail thumbnail = ReadPicture(QSize(240, 240));
    thumbnail.image.fill(Qt::white);
    const QImage image = MakeGridPreview("a.png", thumbnail, "1", "7").image;
    QCOMPARE(image.size(), QSize(240, 240));
    // 240 / 7 = 34: the rightmost 2 columns are left out, line between pieces at x = 34.
    QVERIFY(image.pixelColor(239, 100).red() > 200);
    QVERIFY(image.pixelColor(239, 100).green() < 150);
    QCOMPARE(image.pixelColor(238, 100), image.pixelColor(239, 100));
    QCOMPARE(image.pixelColor(237, 100), QColor(0, 90, 255));  // the grid's outline
    QCOMPARE(image.pixelColor(236, 100), QColor(Qt::white));
    QCOMPARE(image.pixelColor(34, 100), QColor(0, 90, 255));
    QCOMPARE(image.pixelColor(50, 100), QColor(Qt::white));
  }

  // Each format encodes the same 480 × 96 picture. The orientation-6 row stores it turned, so the
  // expected size holds only if the reader turns it back.
  void thumbnailOfEveryFormat_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QSize>("picture");
    const QImage wide = Flat(QSize(480, 96));
    QTest::newRow("png") << MakePng(wide) << QSize(480, 96);
    QTest::newRow("jpeg") << MakeJpeg(wide) << QSize(480, 96);
    QTest::newRow("jpeg turned by the camera")
        << MakeJpeg(StoredForOrientation(wide, 6), {.orientation = 6}) << QSize(480, 96);
    QTest::newRow("cmyk jpeg") << MakeJpeg(wide, {.cmyk = true}) << QSize(480, 96);
    QTest::newRow("bmp") << MakeBmp(wide, BmpKind::kRgb24) << QSize(480, 96);
    QTest::newRow("gif") << MakeGif(wide) << QSize(480, 96);
    QTest::newRow("webp") << MakeWebp(wide, WebpKind::kLossless) << QSize(480, 96);
  }
  void thumbnailOfEveryFormat() {
    QFETCH(QByteArray, bytes);
    QFETCH(QSize, picture);
    SandboxDir sandbox;
    // The ".any" extension names no format, so the reader must tell the format from the file's
    // contents.
    const PictureThumbnail thumbnail = MakeThumbnail(sandbox.AddFile("picture.any", bytes));
    QVERIFY2(thumbnail.failure.isEmpty(), qPrintable(thumbnail.failure));
    QCOMPARE(thumbnail.picture_size, picture);
    // 480 × 96 scales to 240 × 48, keeping the 5:1 shape.
    QCOMPARE(thumbnail.image.size(), QSize(240, 48));
    const QColor middle = thumbnail.image.pixelColor(120, 24);
    // A tolerance of 6 leaves room for lossy JPEG and the CMYK conversion while still telling the
    // flat colour from anything else.
    QVERIFY2(qAbs(middle.red() - 40) < 6 && qAbs(middle.green() - 160) < 6,
             qPrintable(middle.name()));
  }

  void thumbnailOfTiffTurnedByItsOrientation() {
    SandboxDir sandbox;
    const QImage wide = Flat(QSize(480, 96));
    // Orientation 8 stores the picture turned the other way from the JPEG case. MakeTiff is given
    // a scratch path inside the sandbox to work in.
    const QByteArray tiff =
        MakeTiff(StoredForOrientation(wide, 8), sandbox.Path("scratch.tif"), {.orientation = 8});
    const QString path = sandbox.AddFile("picture.tif", tiff);
    const PictureThumbnail thumbnail = MakeThumbnail(path);
    QVERIFY2(thumbnail.failure.isEmpty(), qPrintable(thumbnail.failure));
    QCOMPARE(thumbnail.picture_size, QSize(480, 96));
    QCOMPARE(thumbnail.image.size(), QSize(240, 48));
  }

  void notAPictureGivesTheReason_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("reason");
    // Turns a failure kind into the same words the program reports for it.
    const auto words = [](FailureKind kind) {
      return QString::fromStdString(Describe(Fail(kind)));
    };
    QTest::newRow("text") << "bad/text-named.png" << words(FailureKind::kNotAPicture);
    QTest::newRow("empty") << "bad/zero-bytes.png" << words(FailureKind::kEmptyFile);
    // An empty reason is contained in every string, so this row only checks that some failure is
    // given and no image.
    QTest::newRow("bad checksum") << "bad/bad-crc.png"
                                  << "";
    // A missing file is expected to carry the system's own error text.
    QTest::newRow("missing") << "bad/no-such-file.png"
                             << "No such file or directory";
  }
  void notAPictureGivesTheReason() {
    QFETCH(QString, file);
    QFETCH(QString, reason);
    const PictureThumbnail thumbnail =
        MakeThumbnail(qEnvironmentVariable("KESTROVA_TEST_DATA") + "/" + file);
    QVERIFY(!thumbnail.failure.isEmpty());
    QVERIFY2(thumbnail.failure.contains(reason), qPrintable(thumbnail.failure));
    QVERIFY(thumbnail.image.isNull());
  }

  // Every colour type, bit depth and interlace of the public PNG suite gives its size and a small
  // picture; the files broken on purpose give a reason.
  void pngSuite() {
    // When the variable is unset, the folder is empty and QDir would list the current directory,
    // so both checks below are needed before skipping.
    const QString folder = qEnvironmentVariable("KESTROVA_PNGSUITE_DIR");
    const QStringList names = QDir(folder).entryList({"*.png"}, QDir::Files, QDir::Name);
    if (folder.isEmpty() || names.isEmpty()) {
      QSKIP("the PNG test suite is not there (KESTROVA_PNGSUITE_DIR)");
    }
    for (const QString& name : names) {
      const PictureThumbnail thumbnail = MakeThumbnail(QDir(folder).filePath(name));
      // Names beginning with 'x' are treated as the suite's broken files and must fail. All others
      // must give both a size and an image.
      if (name.startsWith('x')) {
        QVERIFY2(!thumbnail.failure.isEmpty(), qPrintable(name));
      } else {
        QVERIFY2(thumbnail.failure.isEmpty(), qPrintable(name + ": " + thumbnail.failure));
        QVERIFY2(!thumbnail.image.isNull() && !thumbnail.picture_size.isEmpty(), qPrintable(name));
      }
    }
  }

  void jpegScaleDenominator_data() {
    QTest::addColumn<QSize>("picture");
    QTest::addColumn<int>("denominator");
    // The rows follow the largest of 1, 2, 4 and 8 that keeps the longer side at least 240. For
    // example 1000 / 4 = 250 but 1000 / 8 = 125, and 480 / 2 = 240 but 480 / 4 = 120. 300 / 2 =
    // 150 is already too small, so it stays at 1. 30000 stops at 8.
    QTest::newRow("large") << QSize(30000, 30000) << 8;
    QTest::newRow("a quarter still covers") << QSize(1000, 800) << 4;
    QTest::newRow("tall") << QSize(10, 480) << 2;
    QTest::newRow("small") << QSize(300, 200) << 1;
  }
  void jpegScaleDenominator() {
    QFETCH(QSize, picture);
    QFETCH(int, denominator);
    QCOMPARE(JpegScaleDenominator(picture.width(), picture.height(), kThumbnailSide), denominator);
  }

  // A large JPEG is decoded at an eighth of its size and a large PNG row by row: neither holds
  // more than one row of its decoded picture.
  void largePictureIsNeverHeldWhole_data() {
    QTest::addColumn<QString>("format");
    QTest::addColumn<QSize>("decoded");
    // JPEG is decoded at an eighth: 4096 / 8 = 512 and 3072 / 8 = 384. PNG keeps its full size
    // because it is read row by row.
    QTest::newRow("jpeg") << "jpeg" << QSize(512, 384);
    QTest::newRow("png") << "png" << QSize(4096, 3072);
  }
  void largePictureIsNeverHeldWhole() {
    QFETCH(QString, format);
    QFETCH(QSize, decoded);
    const QImage large = Flat(QSize(4096, 3072));
    SandboxDir sandbox;
    const QString path =
        sandbox.AddFile("large", format == "jpeg" ? MakeJpeg(large) : MakePng(large));
    const PictureThumbnail thumbnail = MakeThumbnail(path);
    QVERIFY2(thumbnail.failure.isEmpty(), qPrintable(thumbnail.failure));
    QCOMPARE(thumbnail.picture_size, QSize(4096, 3072));
    // 4096 × 3072 scales to 240 × 180, the same 4:3 shape.
    QCOMPARE(thumbnail.image.size(), QSize(240, 180));
    QCOMPARE(thumbnail.decoded_size, decoded);
    // One row of 4 bytes per pixel: 2048 bytes for the JPEG case and 16384 for the PNG case.
    QVERIFY(thumbnail.largest_buffer_bytes <= decoded.width() * 4);
  }

  // libjpeg holds a progressive JPEG whole at any scale: above the limit only its size is read.
  void progressiveJpegAboveTheLimitGetsItsSizeOnly() {
    SandboxDir sandbox;
    const QString path =
        sandbox.AddFile("p.jpg", MakeJpeg(StoredForOrientation(Flat(QSize(480, 96)), 6),
                                          {.orientation = 6, .progressive = true}));
    // The fourth argument is a pixel limit. At exactly 480 × 96 = 46080 pixels the thumbnail is
    // drawn; one pixel less and only the size is read, without a failure.
    const PictureThumbnail within = MakeThumbnail(path, kThumbnailSide, {}, 480 * 96);
    QCOMPARE(within.picture_size, QSize(480, 96));
    QCOMPARE(within.image.size(), QSize(240, 48));
    const PictureThumbnail above = MakeThumbnail(path, kThumbnailSide, {}, 480 * 96 - 1);
    QVERIFY2(above.failure.isEmpty(), qPrintable(above.failure));
    QCOMPARE(above.picture_size, QSize(480, 96));
    QVERIFY(above.image.isNull());
    // An empty decoded size shows nothing was decoded at all.
    QCOMPARE(above.decoded_size, QSize());
  }

  // An interlaced PNG of 1.2 gigapixels is read whole by no one: its size comes from the header.
  void hugeWholeReadPictureGetsItsSizeOnly() {
    const PictureThumbnail thumbnail = MakeThumbnail(qEnvironmentVariable("KESTROVA_TEST_DATA") +
                                                     "/bad/bomb-adam7-60000x20000.png");
    QVERIFY2(thumbnail.failure.isEmpty(), qPrintable(thumbnail.failure));
    QCOMPARE(thumbnail.picture_size, QSize(60000, 20000));
    QVERIFY(thumbnail.image.isNull());
    // Zero means no decode buffer was ever made for this file.
    QCOMPARE(thumbnail.largest_buffer_bytes, 0);
    // With a size but no image, the preview text ends with the "too large to draw" line instead of
    // a drawing.
    const GridPreview preview = MakeGridPreview("bomb.png", thumbnail, "2", "3");
    QVERIFY(preview.text.endsWith("The picture is too large to draw here."));
  }

  // A damaged picture of a format read through the converter's readers gives the reason in the
  // words of the failure kinds, never its library's own.
  void damagedPictureGivesAKindsReason_data() {
    QTest::addColumn<QByteArray>("bytes");
    const QImage wide = Flat(QSize(480, 96));
    // Keeps the first half of the file's bytes, so every format is cut off in the middle of its
    // data.
    const auto half = [](const QByteArray& whole) { return whole.left(whole.size() / 2); };
    QTest::newRow("bmp") << half(MakeBmp(wide, BmpKind::kRgb24));
    QTest::newRow("gif") << half(MakeGif(wide));
    QTest::newRow("webp") << half(MakeWebp(wide, WebpKind::kLossless));
    QTest::newRow("cmyk jpeg") << half(MakeJpeg(wide, {.cmyk = true}));
    QTest::newRow("png") << half(MakePng(wide));
  }
  void damagedPictureGivesAKindsReason() {
    QFETCH(QByteArray, bytes);
    SandboxDir sandbox;
    const PictureThumbnail thumbnail = MakeThumbnail(sandbox.AddFile("damaged", bytes));
    QStringList kinds_words;
    // Collects the words of every kind from kEmptyFile to kWriteFailed. The loop relies on the
    // kinds' values running without gaps in that order.
    for (int kind = int(FailureKind::kEmptyFile); kind <= int(FailureKind::kWriteFailed); ++kind) {
      kinds_words << QString::fromStdString(Describe(Fail(FailureKind(kind))));
    }
    // The failure must equal one kind's words exactly; any extra library text would fail this.
    QVERIFY2(kinds_words.contains(thumbnail.failure), qPrintable(thumbnail.failure));
    QVERIFY(thumbnail.image.isNull());
  }

  // A pipe, device or socket in the list is refused at once, never opened in a way that waits
  // for a writer; a JPEG of more scans than the converter reads is refused as the converter
  // refuses it.
  void notARegularFileOrTooManyScans_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("reason");
    QTest::newRow("pipe") << "fifo.png"
                          << "not a regular file";
    QTest::newRow("device") << "/dev/zero"
                            << "not a regular file";
    QTest::newRow("many scans") << qEnvironmentVariable("KESTROVA_TEST_DATA") +
                                       "/bad/bomb-1000-repeated-scans.jpg"
                                << QString::fromStdString(
                                       Describe(Fail(FailureKind::kTooManyScans)));
  }
  void notARegularFileOrTooManyScans() {
    QFETCH(QString, file);
    QFETCH(QString, reason);
    SandboxDir sandbox;
    // The pipe is made for every row, even rows that name another file, so the set-up is the same
    // for each.
    QVERIFY(::mkfifo(qPrintable(sandbox.Path("fifo.png")), 0600) == 0);
    // Absolute paths (the device, the test data file) are used as they are; other names are looked
    // up in the sandbox.
    const QString path = file.startsWith('/') ? file : sandbox.Path(file);
    const std::optional<int> refused =
        ExitCodeWithin(60, [&] { return MakeThumbnail(path).failure == reason ? 0 : 1; });
    QVERIFY2(refused.has_value(), "the preview waited on the file");
    QCOMPARE(*refused, 0);
  }

  void closingDuringAPreviewEndsTheProgram_data() {
    QTest::addColumn<QString>("file");
    QTest::newRow("pipe") << "fifo.png";
    QTest::newRow("many scans") << qEnvironmentVariable("KESTROVA_TEST_DATA") +
                                       "/bad/bomb-1000-repeated-scans.jpg";
  }

  // Closing the window while a row's preview is being made ends the program, whatever the
  // preview reads.
  void closingDuringAPreviewEndsTheProgram() {
    QFETCH(QString, file);
    SandboxDir sandbox;
    QVERIFY(::mkfifo(qPrintable(sandbox.Path("fifo.png")), 0600) == 0);
    const QString path = file.startsWith('/') ? file : sandbox.Path(file);
    QProcess child;
    // Runs this same test program with the flag that main sends to CloseDuringPreviewChild.
    child.start(QCoreApplication::applicationFilePath(), {"--close-during-preview", path});
    // The child gets 60 s; a child stuck on the pipe or on the repeated scans fails here.
    QVERIFY2(child.waitForFinished(60000), "the program did not end");
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), 0);
  }

  // A thumbnail is made once per path and modification time, away from the caller's thread.
  void cacheKeepsAThumbnailWhileTheFileStaysTheSame() {
    SandboxDir sandbox;
    const QString path = sandbox.AddFile("p.png", MakePng(Flat(QSize(30, 20))));
    int made = 0;
    ThumbnailCache cache(
        [&made](const QString& file, std::stop_token stop) {
          ++made;
          return MakeThumbnail(file, kThumbnailSide, stop);
        },
        nullptr);
    QSignalSpy ready(&cache, &ThumbnailCache::thumbnailReady);
    // A first Find misses and starts the maker; the result comes later through thumbnailReady.
    QVERIFY(cache.Find(path) == nullptr);
    QVERIFY(ready.wait());
    QVERIFY(cache.Find(path) != nullptr);
    QCOMPARE(cache.Find(path)->picture_size, QSize(30, 20));
    // Three Find calls after the result arrived still give one call of the maker.
    QCOMPARE(made, 1);

    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadWrite));
    // Moving the modification time 60 s ahead makes the file count as changed, so the next Find
    // misses and the maker runs a second time.
    QVERIFY(file.setFileTime(QDateTime::currentDateTime().addSecs(60),
                             QFileDevice::FileModificationTime));
    file.close();
    QVERIFY(cache.Find(path) == nullptr);
    QVERIFY(ready.wait());
    QCOMPARE(made, 2);
  }

  // Asking for another file stops the thumbnail being made; the stopped one is not kept.
  void cacheStopsAThumbnailNoLongerWanted() {
    // Atomic because the maker runs on another thread while the test reads the count.
    std::atomic<int> slow_started = 0;
    ThumbnailCache cache(
        [&slow_started](const QString& file, std::stop_token stop) {
          PictureThumbnail made;
          if (file == "slow") {
            ++slow_started;
            QDeadlineTimer give_up(10'000);
            // The slow maker ends only when asked to stop, or after 10 s so a broken cache cannot
            // hang the test.
            while (!stop.stop_requested() && !give_up.hasExpired()) {
              QThread::msleep(5);
            }
            made.failure = "stopped";
            return made;
          }
          made.picture_size = QSize(1, 1);
          return made;
        },
        nullptr);
    QSignalSpy ready(&cache, &ThumbnailCache::thumbnailReady);
    QVERIFY(cache.Find("slow") == nullptr);
    QTRY_COMPARE(slow_started.load(), 1);
    // Asking for "quick" is what stops the "slow" maker still running.
    QVERIFY(cache.Find("quick") == nullptr);
    QVERIFY(ready.wait());
    // The first announced result is "quick", so the stopped result of "slow" was never announced
    // before it.
    QCOMPARE(ready.takeFirst().at(0).toString(), QStringLiteral("quick"));
    QVERIFY(cache.Find("quick") != nullptr);
    QVERIFY(cache.Find("slow") == nullptr);
    // Asking for "slow" again starts its maker a second time, which shows the stopped result was
    // not kept.
    QTRY_COMPARE(slow_started.load(), 2);
  }

  // Over a row the list shows that file's preview for the fields as they read at that moment;
  // over the rest of the list, the list's own tool tip.
  void restingOnARowShowsItsPreview() {
    Form1Fixture fixture;
    const QString path = fixture.sandbox().AddFile("p.png", MakePng(Flat(QSize(10, 7))));
    Form1& window = fixture.Start();
    window.show();
    window.OpenPaths({path});
    FileListView& list = window.file_list();
    const QPoint on_row = list.visualItemRect(list.topLevelItem(0)).center();
    // Sends the list's viewport the same tool-tip event the pointer would, and returns the text
    // that is then shown.
    const auto rest_at = [&list](QPoint at) {
      QHelpEvent event(QEvent::ToolTip, at, list.viewport()->mapToGlobal(at));
      QCoreApplication::sendEvent(list.viewport(), &event);
      return QToolTip::text();
    };
    // The list's own hint stays the last line of every preview.
    const QString hint = "<p>" + list.toolTip().toHtmlEscaped() + "</p>";
    // Until the thumbnail is ready, the tool tip says the picture is being read.
    QVERIFY(rest_at(on_row).contains("Reading the picture"));
    QVERIFY(rest_at(on_row).endsWith(hint));
    // With the fields at 2 rows and 3 columns, the 10 × 7 picture gives pieces of 10 / 3 = 3 by 7
    // / 2 = 3 pixels.
    QTRY_VERIFY(rest_at(on_row).contains("Each piece: 3 × 3 pixels; 2 rows × 3 columns"));
    QVERIFY(rest_at(on_row).endsWith(hint));
    fixture.Control<QLineEdit>("txtCols")->setText("4");
    // The new field text is used by the very next tool tip: 10 / 4 = 2 pixels wide.
    QVERIFY(rest_at(on_row).contains("Each piece: 2 × 3 pixels; 2 rows × 4 columns"));
    // Hides the shown tip so the next text read comes from the next event.
    QToolTip::hideText();
    // 60 pixels below the only row is off every row, so the list's own tip is shown unchanged.
    QCOMPARE(rest_at(on_row + QPoint(0, 60)), list.toolTip());
  }
};

int main(int argc, char** argv) {
  // Child mode is chosen before any QApplication is built here, because the child builds its own.
  if (argc > 2 && qstrcmp(argv[1], "--close-during-preview") == 0) {
    return CloseDuringPreviewChild(argc, argv);
  }
  QStandardPaths::setTestModeEnabled(true);
  QApplication app(argc, argv);
  // A fixed 96 DPI keeps fonts and row geometry the same on every screen the tests run on.
  app.setAttribute(Qt::AA_Use96Dpi, true);
  GridPreviewTest test;
  QTEST_SET_MAIN_SOURCE_PATH
  return QTest::qExec(&test, argc, argv);
}
#include "test_grid_preview.moc"
