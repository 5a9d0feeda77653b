/*
 * Tests the store that records, in a hidden .kestrova-done folder inside the output folder, which
 * input was split with which options into which pieces, so a later run can tell the input is done.
 * Each slot builds a SplitFixture holding one input, two pieces and a record, then writes, checks,
 * reads or discards that record. InputIsRedone alters one thing per data row and expects the check
 * to refuse with a given reason. It runs each check in a child process with a time limit, so a
 * record that blocks cannot hang the test. Other slots cover matching recorded pieces against a
 * plan, failed and killed writes, and identifying inputs.
 */
#include "completion_store.h"
#include "deadline.h"
#include "input_identity.h"

#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

using kestrova::CompletionRecord;
using kestrova::CompletionStore;
using kestrova::IdentifyInput;

namespace {

// QVERIFY and QCOMPARE in a void helper return only from the helper, so a failure is reported but
// the caller goes on.
void WriteFile(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  QCOMPARE(file.write(bytes), bytes.size());
}

// Empty bytes for an unreadable file, so a caller's replace then finds nothing to change.
QByteArray ReadAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Sets a file's modification time, so a test can make a changed file look untouched.
void SetModifiedNs(const QString& path, std::int64_t modified_ns) {
  // times[0] is the access time, left unchanged by UTIME_OMIT. times[1] splits nanoseconds into
  // seconds and remainder: 1'500'000'000'123 ns gives 1500 s and 123 ns.
  const timespec times[2] = {{0, UTIME_OMIT},
                             {static_cast<time_t>(modified_ns / 1'000'000'000),
                              static_cast<long>(modified_ns % 1'000'000'000)}};
  // Flags 0 follows symbolic links; a relative path resolves against the working folder.
  QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
}

// An output folder with one input "in/photo.png" split into two pieces, and its record written.
struct SplitFixture {
  QTemporaryDir folder;
  QString input = folder.filePath("in/photo.png");
  QString output = folder.filePath("out");
  // Declared after output, so it is built from an already set path, since members initialise in
  // declaration order.
  CompletionStore store{output.toStdString()};
  CompletionRecord record;

  SplitFixture() {
    QDir(folder.path()).mkpath("in");
    QDir(folder.path()).mkpath("out");
    WriteFile(input, "picture bytes");
    WriteFile(output + "/photo_0001.png", "piece 1");
    WriteFile(output + "/photo_0002.png", "piece 2");
    record.input = input.toStdString();
    record.options = "grid=1x2";
    // Taken after the input is written, so the identity matches "picture bytes".
    record.identity = *IdentifyInput(record.input).identity;
    // 7 is each piece's byte count: "piece 1" and "piece 2" are 7 bytes long.
    record.pieces = {{"photo_0001.png", 7}, {"photo_0002.png", 7}};
    // As a pyramid's record holds them; travels with the record as it is.
    record.levels = {{4, 1234}, {1, 56}};
  }
};

// Hidden is needed because names starting with a dot are otherwise left out; Files keeps
// subfolders out of the count.
QStringList RecordFolderEntries(const QString& output) {
  return QDir(output + "/.kestrova-done").entryList(QDir::Files | QDir::Hidden);
}

}  // namespace

class TestCompletionStore : public QObject {
  Q_OBJECT

 private slots:
  void RecordedInputIsDone();
  void SameInputFromAnotherWorkingFolderIsDone();
  void InputIsRedone_data();
  void InputIsRedone();
  void PiecesMatchThePlan_data();
  void PiecesMatchThePlan();
  void DiscardRemovesTheRecord();
  void FailedWriteLeavesNothing();
  void KilledWriterLeavesAWholeRecord();
  void IdentifyRefusesWhatIsNotAFile();
};

void TestCompletionStore::RecordedInputIsDone() {
  SplitFixture fixture;
  QCOMPARE(fixture.store.Write(fixture.record), std::string());
  const kestrova::ResumeCheck check = fixture.store.Check(fixture.record.input, "grid=1x2");
  QVERIFY2(check.record, check.reason.c_str());
  CompletionRecord expected = fixture.record;
  // Check hands back the record with its input rewritten by KeyPath, so the expected copy is keyed
  // the same way.
  expected.input = CompletionStore::KeyPath(expected.input);
  QCOMPARE(*check.record, expected);
  // Written under a temporary name and renamed: only the record itself is left.
  QCOMPARE(RecordFolderEntries(fixture.output).size(), 1);
}

void TestCompletionStore::SameInputFromAnotherWorkingFolderIsDone() {
  SplitFixture fixture;
  QCOMPARE(fixture.store.Write(fixture.record), std::string());
  const QString previous = QDir::currentPath();
  // From the output folder, "../in/./photo.png" names the same file. The check must still find the
  // record, however the path is spelt.
  QVERIFY(QDir::setCurrent(fixture.folder.filePath("out")));
  const kestrova::ResumeCheck check = fixture.store.Check("../in/./photo.png", "grid=1x2");
  // Restored before any assertion, so a failure cannot leave the working folder changed.
  QVERIFY(QDir::setCurrent(previous));
  QVERIFY2(check.record, check.reason.c_str());
}

void TestCompletionStore::InputIsRedone_data() {
  QTest::addColumn<QString>("change");
  QTest::addColumn<QString>("reason");
  // Each row pairs a change made after the record is written with a part of the reason the check
  // must give.
  QTest::newRow("never split") << "no record"
                               << "no earlier run";
  QTest::newRow("other options") << "options"
                                 << "other options";
  QTest::newRow("edited, same size and time") << "content"
                                              << "input changed";
  QTest::newRow("touched") << "time"
                           << "input changed";
  QTest::newRow("grown") << "size"
                         << "input changed";
  QTest::newRow("input removed") << "removed"
                                 << "input changed";
  QTest::newRow("piece removed") << "piece"
                                 << "photo_0002.png is missing";
  QTest::newRow("record garbled") << "garbled"
                                  << "no earlier run";
  QTest::newRow("record cut short") << "cut"
                                    << "no earlier run";
  // Forged records: none may count, and none may make the check wait or read without end.
  QTest::newRow("piece outside the folder") << "../in/photo.png"
                                            << "outside the output folder";
  QTest::newRow("absolute piece") << "/etc/hostname"
                                  << "outside the output folder";
  QTest::newRow("piece named by its folder") << "."
                                             << "outside the output folder";
  QTest::newRow("piece rewritten") << "resized"
                                   << "photo_0002.png changed since";
  QTest::newRow("piece replaced by a link") << "linked piece"
                                            << "photo_0002.png is missing";
  QTest::newRow("record is a link to a device") << "record link"
                                                << "no earlier run";
  QTest::newRow("record is a FIFO") << "record fifo"
                                    << "no earlier run";
  QTest::newRow("record too large") << "huge"
                                    << "no earlier run";
  QTest::newRow("record of the old format") << "old format"
                                            << "no earlier run";
  QTest::newRow("size not a number") << "size word"
                                     << "no earlier run";
}

void TestCompletionStore::InputIsRedone() {
  QFETCH(QString, change);
  QFETCH(QString, reason);
  SplitFixture fixture;
  // Every row but "no record" starts from a written record.
  if (change != "no record") {
    QCOMPARE(fixture.store.Write(fixture.record), std::string());
  }
  const QString record_path =
      QString::fromStdString(fixture.store.RecordPath(fixture.record.input).string());
  std::string options = "grid=1x2";
  if (change == "options") {
    options = "grid=2x2";
  } else if (change == "content") {
    WriteFile(fixture.input, "PICTURE BYTES");
    // Same length, time set back: only the content differs, so size and time alone cannot reveal
    // the edit.
    SetModifiedNs(fixture.input, fixture.record.identity.modified_ns);
  } else if (change == "time") {
    SetModifiedNs(fixture.input, fixture.record.identity.modified_ns + 1);
  } else if (change == "size") {
    // Size grows while the time is set back.
    WriteFile(fixture.input, "picture bytes and more");
    SetModifiedNs(fixture.input, fixture.record.identity.modified_ns);
  } else if (change == "removed") {
    QVERIFY(QFile::remove(fixture.input));
  } else if (change == "piece") {
    QVERIFY(QFile::remove(fixture.output + "/photo_0002.png"));
  } else if (change == "garbled") {
    // Invalid JSON: "size" has no value.
    WriteFile(record_path, "{\"format\": 1, \"size\": }");
  } else if (change == "cut") {
    // Halves the file, leaving the JSON unfinished.
    QVERIFY(QFile::resize(record_path, QFileInfo(record_path).size() / 2));
  } else if (change.startsWith('/') || change.startsWith('.')) {
    QByteArray bytes = ReadAll(record_path);
    bytes.replace("photo_0002.png", change.toUtf8());
    WriteFile(record_path, bytes);
  } else if (change == "resized") {
    // Same name, 8 bytes instead of the 7 recorded.
    WriteFile(fixture.output + "/photo_0002.png", "piece 22");
  } else if (change == "linked piece") {
    // The piece moves out and a symbolic link takes its place; the check must treat it as missing.
    QVERIFY(QFile::rename(fixture.output + "/photo_0002.png", fixture.folder.filePath("p2")));
    QVERIFY(QFile::link(fixture.folder.filePath("p2"), fixture.output + "/photo_0002.png"));
  } else if (change == "record link") {
    QVERIFY(QFile::remove(record_path));
    // A link to /dev/zero yields endless bytes if it is followed and read.
    QVERIFY(QFile::link("/dev/zero", record_path));
  } else if (change == "record fifo") {
    QVERIFY(QFile::remove(record_path));
    // A FIFO blocks an open for reading until a writer comes.
    QCOMPARE(::mkfifo(QFile::encodeName(record_path).constData(), 0600), 0);
  } else if (change == "huge") {
    // One byte over kMaxRecordBytes; resize pads with zero bytes.
    QVERIFY(QFile::resize(record_path, kestrova::kMaxRecordBytes + 1));
  } else if (change == "old format") {
    QByteArray bytes = ReadAll(record_path);
    // Relies on the record being written with "format":3 and no space, or the replace changes
    // nothing.
    bytes.replace("\"format\":3", "\"format\":2");
    WriteFile(record_path, bytes);
  } else if (change == "size word") {
    QByteArray bytes = ReadAll(record_path);
    // Sizes are stored as quoted strings; this turns 7 into a word.
    bytes.replace("\"size\":\"7\"", "\"size\":\"seven\"");
    WriteFile(record_path, bytes);
  }
  // In a child with a deadline: a check that waits on a FIFO fails instead of hanging.
  const QString reason_file = fixture.folder.filePath("reason");
  // The child has its own memory, so it reports only through its exit code and the reason file.
  const std::optional<int> code = kestrova::testing::ExitCodeWithin(20, [&] {
    const kestrova::ResumeCheck check = fixture.store.Check(fixture.record.input, options);
    QFile file(reason_file);
    // Exit 0 only when the record was refused and its reason reached the file.
    return !check.record && file.open(QIODevice::WriteOnly) &&
                   file.write(QByteArray::fromStdString(check.reason)) >= 0
               ? 0
               : 1;
  });
  QVERIFY2(code.has_value(), "the check did not end within 20 s");
  QCOMPARE(*code, 0);  // 1: the record was believed
  const QString said = QString::fromUtf8(ReadAll(reason_file));
  // The reason is matched as a part, so the wording around it may vary.
  QVERIFY2(said.contains(reason), qPrintable(said));
}

void TestCompletionStore::PiecesMatchThePlan_data() {
  QTest::addColumn<QStringList>("recorded");
  QTest::addColumn<QStringList>("planned");
  QTest::addColumn<QString>("written");  // one letter a planned piece: w written, - not; x: none
  const QStringList planned{"a.png", "b.png", "c.png"};
  // The order of recorded pieces does not matter.
  QTest::newRow("all") << QStringList{"c.png", "a.png", "b.png"} << planned << "www";
  // A recorded subset gives one flag per planned piece, false for each one not recorded.
  QTest::newRow("blank ones left out") << QStringList{"b.png"} << planned << "-w-";
  // A name outside the plan, or a name given twice, makes the whole result empty.
  QTest::newRow("a piece not planned") << QStringList{"a.png", "d.png"} << planned << "x";
  QTest::newRow("a piece twice") << QStringList{"a.png", "a.png"} << planned << "x";
}

void TestCompletionStore::PiecesMatchThePlan() {
  QFETCH(QStringList, recorded);
  QFETCH(QStringList, planned);
  QFETCH(QString, written);
  CompletionRecord record;
  for (const QString& name : recorded) {
    record.pieces.push_back({name.toStdString(), 1});
  }
  std::vector<std::string> names;
  for (const QString& name : planned) {
    names.push_back(name.toStdString());
  }
  // One flag per planned name in plan order, or nothing when the record does not fit the plan.
  const std::optional<std::vector<bool>> found = kestrova::PlannedPiecesRecorded(record, names);
  // "x" stands for no result at all.
  QString seen = "x";
  if (found) {
    seen.clear();
    for (const bool piece : *found) {
      seen += piece ? u'w' : u'-';
    }
  }
  QCOMPARE(seen, written);
}

void TestCompletionStore::DiscardRemovesTheRecord() {
  SplitFixture fixture;
  // Discarding a record that does not exist is not an error.
  QCOMPARE(fixture.store.Discard(fixture.record.input), std::string());  // none yet: fine
  QCOMPARE(fixture.store.Write(fixture.record), std::string());
  QCOMPARE(fixture.store.Discard(fixture.record.input), std::string());
  QVERIFY(!fixture.store.Read(fixture.record.input));
  // The record is gone, and nothing else is left in the record folder.
  QVERIFY(RecordFolderEntries(fixture.output).isEmpty());
}

void TestCompletionStore::FailedWriteLeavesNothing() {
  SplitFixture fixture;
  // A file where the record folder belongs: the folder cannot be made, whoever runs the test.
  WriteFile(fixture.output + "/.kestrova-done", "");
  const std::string error = fixture.store.Write(fixture.record);
  // The error names the record folder it could not make.
  QVERIFY2(QString::fromStdString(error).contains(".kestrova-done"), error.c_str());
  QVERIFY(!fixture.store.Read(fixture.record.input));

  // The folder is there but the record's name is taken by a folder: the rename fails, and the
  // temporary file goes with it.
  QVERIFY(QFile::remove(fixture.output + "/.kestrova-done"));
  const QString record_path =
      QString::fromStdString(fixture.store.RecordPath(fixture.record.input).string());
  // A folder with content at the record's own path makes the final rename fail.
  QVERIFY(QDir().mkpath(record_path + "/occupied"));
  QVERIFY(!fixture.store.Write(fixture.record).empty());
  // No temporary file remains. The record path is now a folder, which Files does not list.
  QCOMPARE(RecordFolderEntries(fixture.output), QStringList());
}

void TestCompletionStore::KilledWriterLeavesAWholeRecord() {
  SplitFixture fixture;
  CompletionRecord first = fixture.record;
  // Keyed like a record read back, so results can be compared with ==.
  first.input = CompletionStore::KeyPath(first.input);
  CompletionRecord second = first;
  second.options = QByteArray(200000, 'o').toStdString();  // long enough to be caught mid-write
  QCOMPARE(fixture.store.Write(first), std::string());
  // Twenty rounds, each killing the writer later than the last: 2 ms, 3.5 ms, up to 2 + 1.5 * 19 =
  // 30.5 ms.
  for (int round = 0; round < 20; ++round) {
    const pid_t child = ::fork();
    QVERIFY(child >= 0);
    if (child == 0) {
      // The child never leaves this loop and ends only by SIGKILL, so no test code after it runs
      // twice.
      for (int i = 0;; ++i) {
        fixture.store.Write(i % 2 ? first : second);
      }
    }
    ::usleep(2000 + 1500 * round);
    ::kill(child, SIGKILL);
    int status = 0;
    // Reaps the child before reading, so no write is still under way.
    QCOMPARE(::waitpid(child, &status, 0), child);
    const std::optional<CompletionRecord> left = fixture.store.Read(first.input);
    QVERIFY(left);
    // Wherever the kill fell, the record read must be one whole record, never a mix or nothing.
    QVERIFY(*left == first || *left == second);
  }
}

void TestCompletionStore::IdentifyRefusesWhatIsNotAFile() {
  QTemporaryDir folder;
  QCOMPARE(IdentifyInput(folder.path().toStdString()).error, std::string("not a regular file"));
  // The error for a missing file is the system's text for ENOENT.
  QCOMPARE(IdentifyInput(folder.filePath("missing.png").toStdString()).error,
           std::string("No such file or directory"));
}

QTEST_GUILESS_MAIN(TestCompletionStore)
#include "test_completion_store.moc"
