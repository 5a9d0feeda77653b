// The regression corpus of tests/data through the converter program: every broken file is
// refused with exit status 1, one line on standard error and no JPEG, inside a small address
// space; every unusual but valid file gives a JPEG of the picture laid over white.

#include "converter_fixtures.h"
#include "test_main.h"

#include <QDir>
#include <QImage>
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
  for (const QString& name : dir.entryList({"*.png"}, QDir::Files, QDir::Name)) {
    QTest::newRow(qPrintable(name)) << dir.filePath(name);
  }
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
    QVERIFY(QFile::copy(path, input));
    const RunResult run = RunConverter({"-out", "jpeg", input}, {kAddressSpace, 0});
    QCOMPARE(run.status, QProcess::NormalExit);
    QCOMPARE(run.exit_code, 1);
    QCOMPARE(run.error_lines.size(), 1);
    QVERIFY2(run.error_lines[0].startsWith("kestrova-jpeg: " + input + ": "),
             qPrintable(run.error_lines[0]));
    QCOMPARE(FolderEntries(folder.path()), QStringList("temp.png"));
  }

  void unusualFilesConvert_data() { AddCorpusRows("unusual"); }
  void unusualFilesConvert() {
    QFETCH(QString, path);
    QTemporaryDir folder;
    const QString input = folder.filePath("temp.png");
    QVERIFY(QFile::copy(path, input));
    const RunResult run = RunConverter({"-out", "jpeg", input}, {kAddressSpace, 0});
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
