#include "part_file.h"
#include "test_main.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <string>

// Files written whole under a temporary name, and the sweep of what killed runs left.

namespace {

using kestrova::PartFile;
using kestrova::RemoveStalePartFiles;

QStringList Entries(const QString& folder) {
  return QDir(folder).entryList(QDir::Files | QDir::Hidden, QDir::Name);
}

}  // namespace

class TestPartFile : public QObject {
  Q_OBJECT

 private slots:
  void cleanup() { PartFile::SetNamedHookForTesting({}); }

  // Another run's sweep, at the first moment the file has its temporary name, passes it over:
  // the file is locked before it is named, and stays locked until it has its own name.
  void SweepAtTheFirstMomentKeepsTheFile() {
    QTemporaryDir dir;
    int removed = -1;
    PartFile::SetNamedHookForTesting(
        [&](const std::string&) { removed = RemoveStalePartFiles(dir.path().toStdString()); });
    const QByteArray bytes = "whole";
    PartFile part;
    QCOMPARE(part.Open(dir.filePath("tile.png")), QString());
    QCOMPARE(removed, 0);
    QVERIFY(part.sink()(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                        static_cast<std::size_t>(bytes.size())));
    QCOMPARE(RemoveStalePartFiles(dir.path().toStdString()), 0);
    QCOMPARE(part.Commit(), QString());
    QCOMPARE(Entries(dir.path()), QStringList{"tile.png"});
    QFile file(dir.filePath("tile.png"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), bytes);
  }

  // What a killed run left is swept; a name outside the pattern is never touched.
  void SweepTakesOnlyDeadPartFiles() {
    QTemporaryDir dir;
    for (const char* name : {".kestrova-0123456789abcdef.part", ".kestrova-x.part-new", "a.part"}) {
      QFile file(dir.filePath(name));
      QVERIFY(file.open(QIODevice::WriteOnly));
    }
    PartFile living;
    QCOMPARE(living.Open(dir.filePath("tile.png")), QString());
    QCOMPARE(RemoveStalePartFiles(dir.path().toStdString()), 1);
    QCOMPARE(Entries(dir.path()).size(), 3);  // the living part file and the two others
    living.Abandon();
    QCOMPARE(Entries(dir.path()), (QStringList{".kestrova-x.part-new", "a.part"}));
  }

  // Two files for one name at once: each has a temporary file of its own, and the name ends as
  // one of them, whole.
  void TwoWritersOfOneNameNeverShareAFile() {
    QTemporaryDir dir;
    PartFile first;
    PartFile second;
    QCOMPARE(first.Open(dir.filePath("same.png")), QString());
    QCOMPARE(second.Open(dir.filePath("same.png")), QString());
    const QByteArray a(70000, 'a');
    const QByteArray b(50000, 'b');
    QVERIFY(first.sink()(reinterpret_cast<const std::uint8_t*>(a.data()), a.size()));
    QVERIFY(second.sink()(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()));
    QCOMPARE(second.Commit(), QString());
    QCOMPARE(first.Commit(), QString());
    QFile file(dir.filePath("same.png"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), a);
    QCOMPARE(Entries(dir.path()), QStringList{"same.png"});
  }
};

KESTROVA_TEST_MAIN(TestPartFile)
#include "test_part_file.moc"
