#include "pyramid_sink.h"
#include "test_main.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>

#include <archive.h>
#include <archive_entry.h>

#include <barrier>
#include <string>
#include <thread>

// Where tiles are stored: every name inside the sink's folder, containers whole when runs meet.

namespace {

using kestrova::FolderSink;
using kestrova::ZipSink;

// Every entry of the zip, path -> bytes; empty when the zip cannot be read to its end.
QMap<QString, QByteArray> ZipEntries(const QString& path) {
  QMap<QString, QByteArray> entries;
  archive* zip = archive_read_new();
  archive_read_support_format_zip(zip);
  bool whole =
      archive_read_open_filename(zip, QFile::encodeName(path).constData(), 1 << 16) == ARCHIVE_OK;
  archive_entry* entry = nullptr;
  int status = ARCHIVE_OK;
  while (whole && (status = archive_read_next_header(zip, &entry)) == ARCHIVE_OK) {
    QByteArray bytes(static_cast<qsizetype>(archive_entry_size(entry)), '\0');
    whole = archive_read_data(zip, bytes.data(), static_cast<std::size_t>(bytes.size())) ==
            bytes.size();
    entries[QString::fromUtf8(archive_entry_pathname(entry))] = bytes;
  }
  whole = whole && status == ARCHIVE_EOF;
  archive_read_free(zip);
  return whole ? entries : QMap<QString, QByteArray>{};
}

std::string Put(kestrova::PyramidSink& sink, const std::string& path, const QByteArray& bytes) {
  return sink.Put(path, reinterpret_cast<const std::uint8_t*>(bytes.data()),
                  static_cast<std::size_t>(bytes.size()));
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

class TestPyramidSink : public QObject {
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
    QCOMPARE(zip.Finish(), std::string());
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
        failures[writer] += zip.Finish();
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

KESTROVA_TEST_MAIN(TestPyramidSink)
#include "test_pyramid_sink.moc"
