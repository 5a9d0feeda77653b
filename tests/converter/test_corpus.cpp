// The regression corpus of tests/data through the converter program: every broken file is
// refused with exit status 1, one line on standard error and no JPEG, inside a small address
// space; every unusual but valid file gives a JPEG of the picture laid over white.

#include "test_main.h"

#include <QDir>
#include <QImage>
#include <QPainter>
#include <QProcess>

#include <sys/resource.h>

namespace {

// A decoder that trusted a hostile header would need gigabytes. Sanitizer builds reserve
// terabytes of shadow memory at start, so there the limit cannot be set; the fuzz target covers
// the converter's memory in those builds instead.
#if defined(__SANITIZE_ADDRESS__)
constexpr rlim_t kAddressSpace = 0;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr rlim_t kAddressSpace = 0;
#else
constexpr rlim_t kAddressSpace = 256u << 20;
#endif
#else
constexpr rlim_t kAddressSpace = 256u << 20;
#endif

QString DataDir() {
  return qEnvironmentVariable("KESTROVA_TEST_DATA");
}

struct Converted {
  int exit_code = -1;
  QStringList error_lines;
  QStringList folder;  // what the folder holds afterwards
};

// Copies the file to temp.png in a fresh folder, as the split run does, and converts it there.
Converted Convert(const QString& source, const QString& folder) {
  QFile::copy(source, folder + "/temp.png");
  QProcess process;
  process.setProgram(QDir(qEnvironmentVariable("KESTROVA_PROGRAM_DIR")).filePath("kestrova-jpeg"));
  process.setArguments({"-out", "jpeg", folder + "/temp.png"});
  process.setChildProcessModifier([] {
    if (kAddressSpace != 0) {
      const rlimit limit{kAddressSpace, kAddressSpace};
      setrlimit(RLIMIT_AS, &limit);
    }
  });
  process.start();
  Converted result;
  if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit) {
    process.kill();
    process.waitForFinished();
    return result;
  }
  result.exit_code = process.exitCode();
  const QString errors = QString::fromLocal8Bit(process.readAllStandardError());
  result.error_lines = errors.split(u'\n', Qt::SkipEmptyParts);
  result.folder = QDir(folder).entryList(QDir::Files | QDir::Hidden, QDir::Name);
  return result;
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
  void brokenFilesAreRefused_data() { AddCorpusRows("bad"); }
  void brokenFilesAreRefused() {
    QFETCH(QString, path);
    QTemporaryDir folder;
    const Converted run = Convert(path, folder.path());
    QCOMPARE(run.exit_code, 1);
    QCOMPARE(run.error_lines.size(), 1);
    QVERIFY2(run.error_lines[0].startsWith("kestrova-jpeg: " + folder.path() + "/temp.png: "),
             qPrintable(run.error_lines[0]));
    QCOMPARE(run.folder, QStringList("temp.png"));
  }

  void unusualFilesConvert_data() { AddCorpusRows("unusual"); }
  void unusualFilesConvert() {
    QFETCH(QString, path);
    QTemporaryDir folder;
    const Converted run = Convert(path, folder.path());
    QCOMPARE(run.error_lines, QStringList());
    QCOMPARE(run.exit_code, 0);
    QCOMPARE(run.folder, QStringList({"temp.jpg", "temp.png"}));

    const QImage source(path, "PNG");
    QImage expected(source.size(), QImage::Format_RGB32);
    expected.fill(Qt::white);
    QPainter(&expected).drawImage(0, 0, source);
    const QImage jpeg(folder.path() + "/temp.jpg", "JPEG");
    QCOMPARE(jpeg.size(), source.size());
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
