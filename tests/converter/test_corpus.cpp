// The regression corpus of tests/data through the converter program: every broken file is
// refused with exit status 1, one line on standard error in plain words and no JPEG, inside a
// small address space and before it runs short of it; every unusual but valid file gives a JPEG
// of the picture laid over white. Each run prints the converter's peak memory.

#include "converter_fixtures.h"
#include "test_main.h"

#include "picture_to_jpeg.h"

#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QMap>
#include <QTemporaryDir>

using namespace kestrova::testing;

namespace {

// A decoder that trusted a hostile header would need gigabytes.
constexpr rlim_t kAddressSpace = 256u << 20;

QString DataDir() {
  return qEnvironmentVariable("KESTROVA_TEST_DATA");
}

void AddCorpusRows(const QString& folder) {
  QTest::addColumn<QString>("path");
  const QDir dir(DataDir() + u'/' + folder);
  for (const QString& name : dir.entryList(QDir::Files, QDir::Name)) {
    if (!name.endsWith(".py")) {
      QTest::newRow(qPrintable(name)) << dir.filePath(name);
    }
  }
}

QString Words(kestrova::FailureKind kind) {
  return QString::fromStdString(kestrova::Describe(kestrova::Fail(kind)));
}

// The reasons a user reads for some of the broken files; every other one just gets its line.
QMap<QString, QString> ExpectedReasons() {
  using kestrova::FailureKind;
  return {
      {"zero-bytes.png", Words(FailureKind::kEmptyFile)},
      {"text-named.png", "not a picture Kestrova can read"},
      {"truncated-idat.png", "the file ends before the picture does (it may be cut short)"},
      {"truncated-before-iend.png", Words(FailureKind::kCutShort)},
      {"bad-crc.png", "the file is damaged (a checksum does not match)"},
      {"width-zero.png", Words(FailureKind::kNoPixels)},
      {"bomb-100000x100000.png",
       "the picture is 100000 \u00d7 100000 pixels; Kestrova splits pictures up to 65500 pixels on "
       "a side"},
      // Past the memory budget, held in a file, it would take more than its few bytes may.
      {"bomb-adam7-60000x20000.png",
       QString::fromStdString(kestrova::Describe(kestrova::FailOverMemoryBudget(60000, 20000)))},
      {"bomb-turned-1432-strips-65500x22900.tif",
       QString::fromStdString(kestrova::Describe(kestrova::FailOverMemoryBudget(65500, 22900)))},
      {"bomb-progressive-arithmetic-65500x22900.jpg",
       QString::fromStdString(kestrova::Describe(kestrova::FailOverMemoryBudget(65500, 22900)))},
      {"bomb-progressive-arithmetic-orientation-6.jpg",
       QString::fromStdString(kestrova::Describe(kestrova::FailOverMemoryBudget(65500, 22900)))},
      {"bomb-1000-repeated-scans.jpg", Words(FailureKind::kTooManyScans)},
      {"bomb-lossless-16383x16383.webp",
       QString::fromStdString(kestrova::Describe(kestrova::FailOverMemoryBudget(16383, 16383)))},
  };
}

}  // namespace

class CorpusTest : public QObject {
  Q_OBJECT

 private slots:
  // Each file is copied to temp.png in a fresh folder and converted there, as the split run does.
  void brokenFilesAreRefused_data() { AddCorpusRows("bad"); }
  void brokenFilesAreRefused() {
    QFETCH(QString, path);
    QTemporaryDir folder;
    const QString input = folder.filePath("temp.png");
    const RunResult run = ConvertCopyMeasured(path, folder.path(), kAddressSpace);
    QCOMPARE(run.status, QProcess::NormalExit);
    QCOMPARE(run.exit_code, 1);
    QCOMPARE(run.error_lines.size(), 1);
    const QString prefix = "kestrova-jpeg: " + input + ": ";
    QVERIFY2(run.error_lines[0].startsWith(prefix), qPrintable(run.error_lines[0]));
    const QString reason = run.error_lines[0].mid(prefix.size());
    // A hostile header is refused before its memory is asked for, never by running short.
    QVERIFY2(reason != Words(kestrova::FailureKind::kOutOfMemory), qPrintable(reason));
    const QString name = QFileInfo(path).fileName();
    if (ExpectedReasons().contains(name)) {
      QCOMPARE(reason, ExpectedReasons().value(name));
    }
    QCOMPARE(FolderEntries(folder.path()), QStringList("temp.png"));
  }

  void unusualFilesConvert_data() { AddCorpusRows("unusual"); }
  void unusualFilesConvert() {
    QFETCH(QString, path);
    QTemporaryDir folder;
    const RunResult run = ConvertCopyMeasured(path, folder.path(), kAddressSpace);
    QCOMPARE(run.error_lines, QStringList());
    QCOMPARE(run.exit_code, 0);
    QCOMPARE(FolderEntries(folder.path()), QStringList({"temp.jpg", "temp.png"}));

    const QImage expected = OverWhite(QImage(path, "PNG"));
    const QImage jpeg(folder.filePath("temp.jpg"), "JPEG");
    QCOMPARE(jpeg.size(), expected.size());
    double sum = 0;
    for (int y = 0; y < jpeg.height(); ++y) {
      for (int x = 0; x < jpeg.width(); ++x) {
        const QRgb a = jpeg.pixel(x, y);
        const QRgb b = expected.pixel(x, y);
        sum += std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) +
               std::abs(qBlue(a) - qBlue(b));
      }
    }
    const double mean = sum / (3.0 * jpeg.width() * jpeg.height());
    QVERIFY2(mean < 4.0, qPrintable(QString::number(mean)));
  }
};

KESTROVA_TEST_MAIN(CorpusTest)
#include "test_corpus.moc"
