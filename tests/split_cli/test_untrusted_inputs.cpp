// kestrova-split given what it must not believe or wait for: FIFOs and devices as inputs and
// lists, forged completion records, a file size limit.

#include "test_main.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <sys/resource.h>
#include <sys/stat.h>

namespace {

struct Ran {
  bool finished = false;  // within the deadline
  int exit_code = -1;
  QByteArray out;
  QByteArray err;
};

// Runs kestrova-split, reading standard input from `input_file` when one is given, under a file
// size limit when one is given. A run still going after 60 s is killed and counts as a hang.
Ran Split(const QStringList& arguments, const QString& input_file = {},
          rlim_t file_size_limit = 0) {
  QProcess process;
  if (!input_file.isEmpty()) {
    process.setStandardInputFile(input_file);
  }
  if (file_size_limit > 0) {
    process.setChildProcessModifier([file_size_limit] {
      const rlimit limit{file_size_limit, file_size_limit};
      ::setrlimit(RLIMIT_FSIZE, &limit);
    });
  }
  process.start(qEnvironmentVariable("KESTROVA_PROGRAM_DIR") + "/kestrova-split", arguments);
  Ran ran;
  ran.finished = process.waitForFinished(60000);
  if (!ran.finished) {
    process.kill();
    process.waitForFinished();
  }
  ran.exit_code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
  ran.out = process.readAllStandardOutput();
  ran.err = process.readAllStandardError();
  return ran;
}

// Noise, so its pieces do not compress below the size limit.
void MakePicture(const QString& path, int side) {
  QImage image(side, side, QImage::Format_RGB32);
  quint32 seed = 7;
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      seed = seed * 1664525u + 1013904223u;
      image.setPixel(x, y, seed >> 8);
    }
  }
  QVERIFY(image.save(path, "PNG"));
}

QByteArray ReadAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void WriteAll(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  QCOMPARE(file.write(bytes), bytes.size());
}

QStringList Entries(const QString& folder) {
  return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                QDir::NoDotAndDotDot);
}

}  // namespace

class TestUntrustedInputs : public QObject {
  Q_OBJECT

 private slots:
  void notRegularFilesAreRefused_data();
  void notRegularFilesAreRefused();
  void forgedRecordsLeadToARealSplit_data();
  void forgedRecordsLeadToARealSplit();
  void fileSizeLimitLeavesNothingPartial();
};

void TestUntrustedInputs::notRegularFilesAreRefused_data() {
  QTest::addColumn<QStringList>("arguments");  // "F" stands for a FIFO no one writes to
  QTest::addColumn<QString>("standard_input");
  QTest::addColumn<QString>("reason");
  QTest::newRow("FIFO") << QStringList{"F"} << ""
                        << "F: not a regular file";
  QTest::newRow("device") << QStringList{"/dev/zero"} << ""
                          << "/dev/zero: not a regular file";
  QTest::newRow("FIFO as a list") << QStringList{"@F"} << ""
                                  << "F: not a regular file";
  QTest::newRow("device as a list") << QStringList{"@/dev/zero"} << ""
                                    << "/dev/zero: not a regular file";
  QTest::newRow("device on standard input") << QStringList{"-"} << "/dev/zero"
                                            << "standard input: line 1 holds a NUL byte";
}

void TestUntrustedInputs::notRegularFilesAreRefused() {
  QFETCH(QStringList, arguments);
  QFETCH(QString, standard_input);
  QFETCH(QString, reason);
  QTemporaryDir folder;
  const QString fifo = folder.filePath("fifo.png");
  QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
  for (QString& argument : arguments) {
    argument.replace("F", fifo);
  }
  const QString output = folder.filePath("out");
  const Ran ran = Split(QStringList{"-g", "2x2", "-q", "-o", output} + arguments, standard_input);
  QVERIFY2(ran.finished, "kestrova-split did not end within 60 s");
  QCOMPARE(ran.exit_code, 1);
  QVERIFY2(QString::fromUtf8(ran.err).contains(QString(reason).replace("F", fifo)), ran.err);
  QCOMPARE(Entries(output), QStringList());
}

void TestUntrustedInputs::forgedRecordsLeadToARealSplit_data() {
  QTest::addColumn<QString>("forgery");
  QTest::newRow("a piece outside the output folder") << "outside";
  QTest::newRow("an absolute piece") << "absolute";
  QTest::newRow("a piece the options do not make") << "foreign";
  QTest::newRow("a piece of another size") << "resized";
  QTest::newRow("a piece that is a link") << "linked";
  QTest::newRow("the record a link to a device") << "device";
  QTest::newRow("the record a FIFO") << "fifo";
  QTest::newRow("a report in the record") << "report";
}

// An earlier run's record is changed as someone with write access to the output folder could;
// the next run with --resume splits the picture again, and its manifest names only its pieces.
void TestUntrustedInputs::forgedRecordsLeadToARealSplit() {
  QFETCH(QString, forgery);
  QTemporaryDir folder;
  const QString input = folder.filePath("photo.png");
  MakePicture(input, 16);
  const QString output = folder.filePath("out");
  const QStringList options{"-g", "1x2", "-q", "--resume", "-o", output};
  const Ran first = Split(options + QStringList{input});
  QCOMPARE(first.exit_code, 0);
  const QStringList records = QDir(output + "/.kestrova-done").entryList(QDir::Files);
  QCOMPARE(records.size(), 1);
  const QString record = output + "/.kestrova-done/" + records[0];
  const QString secret = folder.filePath("secret.txt");
  WriteAll(secret, ReadAll(output + "/photo_0002.png"));  // the same size as the piece

  QByteArray bytes = ReadAll(record);
  if (forgery == "outside") {
    bytes.replace("photo_0002.png", "../secret.txt");
  } else if (forgery == "absolute") {
    bytes.replace("photo_0002.png", secret.toUtf8());
  } else if (forgery == "foreign") {
    QVERIFY(QFile::copy(output + "/photo_0002.png", output + "/other.png"));
    bytes.replace("photo_0002.png", "other.png");
  } else if (forgery == "resized") {
    WriteAll(output + "/photo_0002.png", "not the piece");
  } else if (forgery == "linked") {
    QVERIFY(QFile::remove(output + "/photo_0002.png"));
    QVERIFY(QFile::link(secret, output + "/photo_0002.png"));
  } else if (forgery == "report") {
    bytes.replace("\"pieces\":",
                  "\"manifest_line\":\"{\\\"input\\\":\\\"/etc/hostname\\\"}\","
                  "\"pieces\":");
  }
  if (forgery == "device" || forgery == "fifo") {
    QVERIFY(QFile::remove(record));
    QVERIFY(forgery == "device" ? QFile::link("/dev/zero", record)
                                : ::mkfifo(QFile::encodeName(record).constData(), 0600) == 0);
  } else {
    WriteAll(record, bytes);
  }

  const QString manifest = folder.filePath("manifest.jsonl");
  const Ran again = Split(options + QStringList{"--json", "--manifest", manifest, input});
  QVERIFY2(again.finished, "kestrova-split did not end within 60 s");
  QCOMPARE(again.exit_code, 0);
  const QJsonObject line = QJsonDocument::fromJson(again.out.split('\n').first()).object();
  QCOMPARE(line.value("status").toString(), QString("ok"));
  const bool resumed = line.value("resumed").toBool();
  // "report": the record stays true and counts, but what it said of itself is not repeated.
  QCOMPARE(resumed, forgery == "report");
  const QJsonObject written = QJsonDocument::fromJson(ReadAll(manifest).trimmed()).object();
  QCOMPARE(written.value("input").toString(), input);
  for (const QJsonValue piece : written.value("pieces").toArray()) {
    QVERIFY(piece.toObject().value("file").toString().startsWith(output + "/photo_000"));
  }
  QCOMPARE(ReadAll(secret), ReadAll(output + "/photo_0002.png"));
  QVERIFY(QFileInfo(output + "/photo_0002.png").isFile() &&
          !QFileInfo(output + "/photo_0002.png").isSymLink());
}

// A piece past the file size limit fails like a full disk: the child is not killed by SIGXFSZ,
// the reason says so in plain words, and no half-written file stays.
void TestUntrustedInputs::fileSizeLimitLeavesNothingPartial() {
  QTemporaryDir folder;
  const QString input = folder.filePath("noise.png");
  MakePicture(input, 256);
  const QString output = folder.filePath("out");
  QVERIFY(QDir().mkpath(output));
  const Ran ran = Split({"-g", "1x2", "-q", "-o", output, input}, {}, 20000);
  QVERIFY2(ran.finished, "kestrova-split did not end within 60 s");
  QCOMPARE(ran.exit_code, 1);
  QVERIFY2(ran.err.contains("the disk is full or the file is too large"), ran.err);
  QVERIFY2(!ran.err.contains("signal"), ran.err);
  QCOMPARE(Entries(output), QStringList());
}

KESTROVA_TEST_MAIN(TestUntrustedInputs)
#include "test_untrusted_inputs.moc"
