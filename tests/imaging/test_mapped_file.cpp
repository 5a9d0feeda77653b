#include "mapped_file.h"
#include "test_main.h"

#include <QTemporaryDir>

#include <unistd.h>

using namespace kestrova;

class MappedFileTest : public QObject {
  Q_OBJECT

 private slots:
  // Another program cuts the file short after it was mapped: under the guard the lost pages read
  // as zeros and the guard tells, where the read would otherwise end the program.
  void fileCutShortWhileMappedIsToldNotFatal() {
    QTemporaryDir folder;
    const QString path = folder.filePath("picture.png");
    const long page = ::sysconf(_SC_PAGESIZE);
    {
      QFile file(path);
      QVERIFY(file.open(QIODevice::WriteOnly));
      QVERIFY(file.write(QByteArray(3 * page, 'x')) == 3 * page);
    }
    MappedFile mapped;
    QVERIFY(!mapped.Open(path.toStdString()));
    QVERIFY(::truncate(qPrintable(path), page) == 0);
    const CutShortGuard guard;
    const std::span<const unsigned char> bytes = mapped.bytes();
    QCOMPARE(bytes[0], static_cast<unsigned char>('x'));
    QVERIFY(!guard.FileWasCutShort());
    QCOMPARE(bytes[2 * page + 1], static_cast<unsigned char>(0));
    QCOMPARE(bytes[page], static_cast<unsigned char>(0));
    QVERIFY(guard.FileWasCutShort());
  }
};

KESTROVA_TEST_MAIN(MappedFileTest)
#include "test_mapped_file.moc"
