// Files of a few bytes that declare pictures of a billion pixels or more within every limit
// (tests/data/huge): each converts, row by row, inside an address space far smaller than the
// picture, and the converter's peak memory is printed for each.

#include "converter_fixtures.h"
#include "test_main.h"

#include <QDir>
#include <QImageReader>
#include <QRegularExpression>
#include <QTemporaryDir>

using namespace kestrova::testing;

namespace {

// What the converter may use at most, whatever a file declares.
constexpr rlim_t kAddressSpace = rlim_t{1} << 30;

}  // namespace

class HugePicturesTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    // What this shows is the bound, which a sanitizer build cannot hold the converter to; there
    // each picture would take minutes, and the readers' code is tried on small pictures anyway.
    if (!CanLimitAddressSpace()) {
      QSKIP("a sanitizer build cannot limit the converter's address space");
    }
  }

  void convertInBoundedMemory_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QSize>("size");
    const QDir dir(qEnvironmentVariable("KESTROVA_TEST_DATA") + "/huge");
    // Each file's name ends in the size of the picture it declares.
    const QRegularExpression size_in_name(R"((\d+)x(\d+)\.\w+$)");
    for (const QString& name : dir.entryList(QDir::Files, QDir::Name)) {
      const QRegularExpressionMatch match = size_in_name.match(name);
      QVERIFY2(match.hasMatch(), qPrintable(name));
      QTest::newRow(qPrintable(name))
          << dir.filePath(name) << QSize(match.captured(1).toInt(), match.captured(2).toInt());
    }
  }

  void convertInBoundedMemory() {
    QFETCH(QString, path);
    QFETCH(QSize, size);
    QTemporaryDir folder;
    const RunResult run = ConvertCopyMeasured(path, folder.path(), kAddressSpace);
    QCOMPARE(run.error_lines, QStringList());
    QCOMPARE(run.exit_code, 0);
    QCOMPARE(QImageReader(folder.filePath("temp.jpg"), "JPEG").size(), size);
  }
};

KESTROVA_TEST_MAIN(HugePicturesTest)
#include "test_huge_pictures.moc"
