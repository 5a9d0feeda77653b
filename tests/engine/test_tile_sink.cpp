#include "test_main.h"
#include "tile_sink.h"
#include "zip_entries.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>

#include <barrier>
#include <string>
#include <thread>

// Where tiles are stored: every name inside the sink's folder, containers whole when runs meet.

namespace {

using kestrova::FolderSink;
using kestrova::ZipSink;
using kestrova::testing::ZipEntries;

// The sink's words for the failure to put the file; empty when it was put.
std::string Put(kestrova::TileSink& sink, const std::string& path, const QByteArray& bytes) {
  return sink
      .Put(path, reinterpret_cast<const std::uint8_t*>(bytes.data()),
           static_cast<std::size_t>(bytes.size()))
      .text;
}

QStringList AllFiles(const QString& folder) {
  QStringList files;
  for (QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
       it.hasNext();) {
    files << QDir(folder).relativeFilePath(it.next());
  }
  files.sort();
  return files;
}

}  // namespace

class TestTileSink : public QObject {
  Q_OBJECT

 private slots:
  // A path that would leave the folder is refused by every sink, and nothing is written for it.
  void PathsOutsideTheFolderAreRefused_data() {
    QTest::addColumn<QString>("path");
    QTest::newRow("parent") << "../info.json";
    QTest::newRow("parent deeper") << "pic/../../info.json";
    QTest::newRow("dot") << "./info.json";
    QTest::newRow("absolute") << "/tmp/info.json";
    QTest::newRow("empty part") << "pic//0/0.png";
    QTest::newRow("folder itself") << "pic/..";
    QTest::newRow("empty") << "";
  }
  void PathsOutsideTheFolderAreRefused() {
    QFETCH(QString, path);
    QTemporaryDir dir;
    const QString out = dir.filePath("out");
    QVERIFY(QDir().mkpath(out));
    FolderSink folder(out.toStdString());
    QVERIFY(!Put(folder, path.toStdString(), "x").empty());
    ZipSink zip(dir.filePath("out/pic.zip").toStdString());
    QVERIFY(!Put(zip, path.toStdString(), "x").empty());
    QCOMPARE(Put(zip, "pic/0/0.png", "tile"), std::string());
    QCOMPARE(zip.Finish().text, std::string());
    QCOMPARE(ZipEntries(out + "/pic.zip").keys(), QStringList{"pic/0/0.png"});
    QCOMPARE(AllFiles(dir.path()), QStringList{"out/pic.zip"});
  }

  // Two runs writing one zip at once, started together: each writes a file of its own, and the
  // zip's name ends as one of them, whole and readable, with no part file left.
  void TwoZipsOfOneNameAtOnceStayWhole() {
    QTemporaryDir dir;
    const std::string zip_path = dir.filePath("pic.zip").toStdString();
    for (int round = 0; round < 20; ++round) {
      std::barrier start(2);
      std::string failures[2];
      auto write = [&](int writer) {
        ZipSink zip(zip_path);
        start.arrive_and_wait();
        for (int tile = 0; tile < 50; ++tile) {
          const QByteArray bytes(1000 + writer * 300 + tile, static_cast<char>('a' + writer));
          failures[writer] += Put(zip, "pic/" + std::to_string(tile) + ".png", bytes);
        }
        failures[writer] += zip.Finish().text;
      };
      std::thread other(write, 1);
      write(0);
      other.join();
      QCOMPARE(failures[0], std::string());
      QCOMPARE(failures[1], std::string());
      const QMap<QString, QByteArray> entries = ZipEntries(dir.filePath("pic.zip"));
      QCOMPARE(entries.size(), 50);
      const char writer = entries.first().at(0);
      for (const QByteArray& bytes : entries) {
        QVERIFY(bytes.count(writer) == bytes.size());
      }
      QCOMPARE(AllFiles(dir.path()), QStringList{"pic.zip"});
    }
  }
};

KESTROVA_TEST_MAIN(TestTileSink)
#include "test_tile_sink.moc"
