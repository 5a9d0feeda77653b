/*
 * Tests ManifestWriter, which writes JSON lines to a file one line at a time. Open gives either a
 * writer or an error; Append adds a line and its newline and returns an empty string on success;
 * after Close, Append fails. The slots check that each line reaches the file at once, that opening
 * truncates, and the error for a missing folder.
 */
#include "manifest_writer.h"

#include <QtTest>

using kestrova::ManifestWriter;

namespace {

QByteArray FileBytes(const QString& path) {
  QFile file(path);
  // A marker instead of empty bytes, so an unreadable file cannot pass as an empty one.
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(unreadable)");
}

}  // namespace

class TestManifestWriter : public QObject {
  Q_OBJECT

 private slots:
  void EachLineIsInTheFileAsSoonAsItIsAppended();
  void OpeningStartsAfresh();
  void MissingFolderIsReported();
};

void TestManifestWriter::EachLineIsInTheFileAsSoonAsItIsAppended() {
  QTemporaryDir folder;
  const QString path = folder.filePath("share-1.jsonl");
  ManifestWriter::Opened opened = ManifestWriter::Open(path.toStdString());
  QVERIFY2(opened.writer, opened.error.c_str());
  // Append adds the newline itself.
  QCOMPARE(opened.writer->Append(R"({"input":"a.png","status":"ok"})"), std::string());
  // Nothing is held back in the program: a run killed now keeps this line.
  QCOMPARE(FileBytes(path), QByteArray("{\"input\":\"a.png\",\"status\":\"ok\"}\n"));
  QCOMPARE(opened.writer->Append(R"({"input":"b.png","status":"failed"})"), std::string());
  QCOMPARE(opened.writer->Close(), std::string());
  QCOMPARE(FileBytes(path), QByteArray("{\"input\":\"a.png\",\"status\":\"ok\"}\n"
                                       "{\"input\":\"b.png\",\"status\":\"failed\"}\n"));
  // After Close, Append returns an error.
  QVERIFY(!opened.writer->Append("late").empty());
}

void TestManifestWriter::OpeningStartsAfresh() {
  QTemporaryDir folder;
  const QString path = folder.filePath("share-1.jsonl");
  {
    QFile earlier(path);
    QVERIFY(earlier.open(QIODevice::WriteOnly));
    // The earlier file is closed at the end of the block, before Open.
    earlier.write("{\"from\":\"an earlier run\"}\n");
  }
  ManifestWriter::Opened opened = ManifestWriter::Open(path.toStdString());
  QVERIFY2(opened.writer, opened.error.c_str());
  QCOMPARE(opened.writer->Append("{}"), std::string());
  // The earlier line is gone: Open truncates.
  QCOMPARE(FileBytes(path), QByteArray("{}\n"));
}

void TestManifestWriter::MissingFolderIsReported() {
  QTemporaryDir folder;
  const std::string path = folder.filePath("missing/share-1.jsonl").toStdString();
  const ManifestWriter::Opened opened = ManifestWriter::Open(path);
  QVERIFY(!opened.writer);
  // The error joins the path with the system's reason.
  QCOMPARE(opened.error, "cannot open the manifest " + path + ": No such file or directory");
}

QTEST_GUILESS_MAIN(TestManifestWriter)
#include "test_manifest_writer.moc"
