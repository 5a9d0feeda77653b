/*
 * Runs kestrova-split as separate processes in controlled environments, the way an array task
 * would. The tests check that the shares of one input folder together give the same pieces as a
 * single run, that a share can be taken from Slurm or Kubernetes variables, that --resume redoes
 * only pictures whose record still holds, that kestrova-join accepts a share's manifests, and that
 * an interrupted run leaves no partial files. Helpers make small seeded PNGs and read a folder's
 * visible pieces and a JSON-lines manifest into maps, so whole outputs can be compared with one
 * QCOMPARE.
 */
#include "test_main.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <sys/file.h>
#include <sys/stat.h>

#include <csignal>

namespace {

// kestrova-split in batches: shares, resume and manifests, run as an array task would.

struct Ran {
  // Stays -1 when the process crashed, was killed or timed out, since exit codes are only read
  // after a normal exit.
  int exit_code = -1;
  QByteArray err;
};

// Runs a program with exactly these scheduler variables (none of the test machine's own).
Ran Run(const QString& program, const QStringList& arguments, const QStringList& variables = {}) {
  // Starts from the test's own environment but removes every Slurm variable and the Kubernetes
  // completion index, so a test that runs inside a real array job still sees only the variables
  // passed here.
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  for (const QString& name : environment.keys()) {
    if (name.startsWith("SLURM_") || name == "JOB_COMPLETION_INDEX") {
      environment.remove(name);
    }
  }
  for (const QString& variable : variables) {
    // Each entry is NAME=value split at the first '='; the value keeps any later '=' because
    // section with no end index takes all remaining fields.
    environment.insert(variable.section('=', 0, 0), variable.section('=', 1));
  }
  QProcess process;
  process.setProcessEnvironment(environment);
  // Standard output goes straight to the test's own output; only standard error is kept, for the
  // checks on messages.
  process.setProcessChannelMode(QProcess::ForwardedOutputChannel);
  process.start(program, arguments);
  // A process killed after two minutes ends with a crash exit, so its code comes back as -1.
  if (!process.waitForFinished(120000)) {
    process.kill();
    process.waitForFinished();
  }
  return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
          process.readAllStandardError()};
}

QString SplitProgram() {
  return qEnvironmentVariable("KESTROVA_PROGRAM_DIR") + "/kestrova-split";
}

Ran Split(const QStringList& arguments, const QStringList& variables = {}) {
  return Run(SplitProgram(), arguments, variables);
}

// A small picture whose pixels depend on `seed`, so every input and every piece differs.
void MakePicture(const QString& path, int seed, int width = 23, int height = 17) {
  QImage image(width, height, QImage::Format_RGB32);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // For example, seed 1 at (0, 0) gives red 37, green 5 and blue 1.
      image.setPixel(
          x, y, qRgb((x * 11 + seed * 37) % 256, (y * 13 + seed * 5) % 256, (x * y + seed) % 256));
    }
  }
  // On failure QVERIFY only returns from this helper; the failure is still recorded against the
  // running test.
  QVERIFY(image.save(path, "PNG"));
}

// The pieces in a folder (hidden entries left out), name -> bytes.
QMap<QString, QByteArray> Pieces(const QString& folder) {
  QMap<QString, QByteArray> pieces;
  // QDir::Files without QDir::Hidden leaves out dot files such as .part files and .kestrova-done,
  // so only finished pieces count.
  for (const QString& name : QDir(folder).entryList(QDir::Files)) {
    QFile file(folder + "/" + name);
    if (file.open(QIODevice::ReadOnly)) {
      pieces[name] = file.readAll();
    }
  }
  return pieces;
}

// Each input of a manifest with its line.
QMap<QString, QJsonObject> ManifestLines(const QString& path) {
  QMap<QString, QJsonObject> lines;
  QFile file(path);
  if (file.open(QIODevice::ReadOnly)) {
    for (const QByteArray& line : file.readAll().split('\n')) {
      // Empty lines and text that is not a JSON object give an empty object and are skipped.
      const QJsonObject object = QJsonDocument::fromJson(line).object();
      if (!object.isEmpty()) {
        // The key is the input's file name only, so a later line for the same input replaces an
        // earlier one; that is how a retry's line wins when manifests are concatenated.
        lines[QFileInfo(object.value("input").toString()).fileName()] = object;
      }
    }
  }
  return lines;
}

QStringList Resumed(const QMap<QString, QJsonObject>& lines) {
  QStringList names;
  // QMap iterates in key order, so the names come back sorted and can be compared directly with
  // sorted lists.
  for (auto line = lines.begin(); line != lines.end(); ++line) {
    if (line->value("resumed").toBool()) {
      names << line.key();
    }
  }
  return names;
}

// Inode and modification time: a piece written again is a new file under the old name.
QString FileStamp(const QString& path) {
  struct stat status {};
  if (::stat(QFile::encodeName(path).constData(), &status) != 0) {
    return "missing";
  }
  // The same inode and the same nanosecond modification time mean the piece was left in place and
  // not written again.
  return QString("%1/%2.%3")
      .arg(status.st_ino)
      .arg(status.st_mtim.tv_sec)
      .arg(status.st_mtim.tv_nsec);
}

}  // namespace

class TestSplitBatch : public QObject {
  Q_OBJECT

 private slots:
  void SharesTogetherEqualOneRun_data();
  void SharesTogetherEqualOneRun();
  void ShareFromTheScheduler_data();
  void ShareFromTheScheduler();
  void ResumeRedoesOnlyWhatIsUnfinished();
  void PlainRunDropsTheRecordOfWhatItSplitsAgain();
  void JoinTakesAShareManifest();
  void InterruptedBatchLeavesNoPartialFileAndResumesWhole();
};

void TestSplitBatch::SharesTogetherEqualOneRun_data() {
  QTest::addColumn<int>("inputs");
  QTest::addColumn<int>("shares");
  QTest::newRow("7 inputs, 3 shares") << 7 << 3;
  // With more shares than inputs, three of the five shares have nothing to split and must still
  // exit 0.
  QTest::newRow("2 inputs, 5 shares (some empty)") << 2 << 5;
  QTest::newRow("1 input, 1 share") << 1 << 1;
}

void TestSplitBatch::SharesTogetherEqualOneRun() {
  QFETCH(int, inputs);
  QFETCH(int, shares);
  QTemporaryDir dir;
  QVERIFY(QDir(dir.path()).mkdir("in"));
  for (int i = 0; i < inputs; ++i) {
    MakePicture(dir.filePath(QString("in/p%1.png").arg(i)), i);
  }
  QCOMPARE(Split({"-g", "2x2", "-q", "-o", dir.filePath("one"), dir.filePath("in")}).exit_code, 0);

  QStringList listed;
  for (int k = 1; k <= shares; ++k) {
    const QString manifest = dir.filePath(QString("share-%1.jsonl").arg(k));
    // Every share writes into the same shares folder but keeps its own manifest, as separate array
    // tasks would.
    QCOMPARE(Split({"--shard", QString("%1/%2").arg(k).arg(shares), "-g", "2x2", "-q", "-o",
                    dir.filePath("shares"), "--manifest", manifest, dir.filePath("in")})
                 .exit_code,
             0);
    const QMap<QString, QJsonObject> lines = ManifestLines(manifest);
    listed << lines.keys();
    for (const QJsonObject& line : lines) {
      QCOMPARE(line.value("status").toString(), QString("ok"));
    }
  }
  listed.sort();
  QCOMPARE(listed.size(), inputs);
  // removeDuplicates returns how many entries it removed, so 0 together with the size check means
  // each input was in exactly one share.
  QCOMPARE(listed.removeDuplicates(), 0);
  // The name-to-bytes maps show that the shares together made the same pieces, byte for byte, as
  // the single run.
  QCOMPARE(Pieces(dir.filePath("shares")), Pieces(dir.filePath("one")));
}

void TestSplitBatch::ShareFromTheScheduler_data() {
  QTest::addColumn<QString>("shard");
  QTest::addColumn<QStringList>("variables");
  QTest::addColumn<QStringList>("expected");  // the manifest's inputs; empty: refused (exit 2)
  // Sorted, the inputs are p0 ... p4; share K of N holds every N-th from the K-th.
  const QStringList slurm = {"SLURM_ARRAY_TASK_ID=6", "SLURM_ARRAY_TASK_MIN=5",
                             "SLURM_ARRAY_TASK_COUNT=2"};
  // Task 6 with lowest task 5 and 2 tasks is share 2 of 2, which is the 2nd and 4th inputs: p1 and
  // p3.
  QTest::newRow("Slurm task 6 of 5-6") << "auto" << slurm << QStringList{"p1.png", "p3.png"};
  // Index 0 is share 1, with N taken from auto/3: every third input starting from the first, which
  // is p0 and p3.
  QTest::newRow("Kubernetes index 0 of 3")
      << "auto/3" << QStringList{"JOB_COMPLETION_INDEX=0"} << QStringList{"p0.png", "p3.png"};
  QTest::newRow("no scheduler") << "auto" << QStringList() << QStringList();
  QTest::newRow("Kubernetes without N")
      << "auto" << QStringList{"JOB_COMPLETION_INDEX=0"} << QStringList();
  QTest::newRow("past the last share") << "4/3" << QStringList() << QStringList();
}

void TestSplitBatch::ShareFromTheScheduler() {
  QFETCH(QString, shard);
  QFETCH(QStringList, variables);
  QFETCH(QStringList, expected);
  QTemporaryDir dir;
  QVERIFY(QDir(dir.path()).mkdir("in"));
  // The files are written in reverse so the shares depend on sorted names, not on the order the
  // files were written.
  for (int i = 4; i >= 0; --i) {
    MakePicture(dir.filePath(QString("in/p%1.png").arg(i)), i);
  }
  const QString manifest = dir.filePath("manifest.jsonl");
  const Ran ran = Split({"--shard", shard, "-g", "1x2", "-q", "-o", dir.filePath("out"),
                         "--manifest", manifest, dir.filePath("in")},
                        variables);
  if (expected.isEmpty()) {
    // A refused share exits 2 before any work, so neither the output folder nor the manifest may
    // exist.
    QCOMPARE(ran.exit_code, 2);
    QVERIFY2(ran.err.contains("--shard"), ran.err.constData());
    QVERIFY(!QFileInfo::exists(dir.filePath("out")));
    QVERIFY(!QFileInfo::exists(manifest));
  } else {
    QCOMPARE(ran.exit_code, 0);
    QCOMPARE(ManifestLines(manifest).keys(), expected);
  }
}

void TestSplitBatch::ResumeRedoesOnlyWhatIsUnfinished() {
  QTemporaryDir dir;
  QVERIFY(QDir(dir.path()).mkdir("in"));
  for (const char* name : {"a", "b", "c", "d"}) {
    MakePicture(dir.filePath(QString("in/%1.png").arg(name)), name[0]);
  }
  const QString out = dir.filePath("out");
  const QString manifest = dir.filePath("manifest.jsonl");
  const QStringList arguments = {"-g", "2x3", "-j",         "2",      "-q",
                                 "-o", out,   "--manifest", manifest, dir.filePath("in")};
  // The first run's process for c dies, as a killed task's would.
  QCOMPARE(Run(KESTROVA_CRASHTEST_PROGRAM, arguments, {"KESTROVA_TEST_CRASH_ON=c.png"}).exit_code,
           1);
  // The run exits 1 but still records c as failed, which tells --resume what to redo.
  QCOMPARE(ManifestLines(manifest).value("c.png").value("status").toString(), QString("failed"));
  // b changes after it was split; a and d stay as they were.
  MakePicture(dir.filePath("in/b.png"), 'B');
  // Stamps are taken before the resume, so a rewritten piece shows up even when its bytes are
  // unchanged.
  QMap<QString, QString> stamps;
  for (const QString& name : Pieces(out).keys()) {
    stamps[name] = FileStamp(out + "/" + name);
  }

  // With the same options and --resume, b must be split again because its input changed and c
  // because it failed, while a and d count as done.
  QCOMPARE(Split(QStringList{"--resume"} + arguments).exit_code, 0);
  QMap<QString, QJsonObject> lines = ManifestLines(manifest);
  QCOMPARE(lines.keys(), (QStringList{"a.png", "b.png", "c.png", "d.png"}));
  QCOMPARE(Resumed(lines), (QStringList{"a.png", "d.png"}));
  for (const QString& name : stamps.keys()) {
    // Pieces whose names begin with a or d must be the same files as before, not rewrites with
    // equal bytes.
    if (name.startsWith('a') || name.startsWith('d')) {
      QCOMPARE(FileStamp(out + "/" + name), stamps[name]);
    }
  }
  // A fresh split of the current inputs is what the resumed folder must match, including b's new
  // pixels.
  QCOMPARE(Split({"-g", "2x3", "-q", "-o", dir.filePath("fresh"), dir.filePath("in")}).exit_code,
           0);
  QCOMPARE(Pieces(out), Pieces(dir.filePath("fresh")));

  // Other options: nothing of the earlier runs counts.
  QCOMPARE(
      Split({"--resume", "-g", "3x3", "-q", "-o", out, "--manifest", manifest, dir.filePath("in")})
          .exit_code,
      0);
  // A 3x3 grid does not match the 2x3 records, so no input may be taken as done.
  QCOMPARE(Resumed(ManifestLines(manifest)), QStringList());
}

void TestSplitBatch::PlainRunDropsTheRecordOfWhatItSplitsAgain() {
  QTemporaryDir dir;
  MakePicture(dir.filePath("a.png"), 1);
  const QString out = dir.filePath("out");
  const QString input = dir.filePath("a.png");
  QCOMPARE(Split({"-g", "1x4", "-q", "-o", out, input}).exit_code, 0);
  QVERIFY(!QFileInfo::exists(out + "/.kestrova-done"));  // a plain run records nothing

  const QStringList two_by_two = {
      "-g", "2x2", "-q", "-o", out, "--manifest", dir.filePath("manifest.jsonl"), input};
  QCOMPARE(Split(two_by_two).exit_code, 0);
  // Pieces of the same names, other pixels: the 2 x 2 record no longer speaks for them.
  QCOMPARE(Split({"-g", "1x4", "-q", "-o", out, input}).exit_code, 0);
  // If the plain run had kept the 2x2 record, this resume would skip a.png and leave the 1x4
  // pixels; the empty resumed list and the fresh 2x2 comparison catch that.
  QCOMPARE(Split(QStringList{"--resume"} + two_by_two).exit_code, 0);
  QCOMPARE(Resumed(ManifestLines(dir.filePath("manifest.jsonl"))), QStringList());
  QCOMPARE(Split({"-g", "2x2", "-q", "-o", dir.filePath("fresh"), input}).exit_code, 0);
  QCOMPARE(Pieces(out), Pieces(dir.filePath("fresh")));
}

void TestSplitBatch::JoinTakesAShareManifest() {
  QTemporaryDir dir;
  QVERIFY(QDir(dir.path()).mkdir("in"));
  // 29 = 3 x 8 + 5 and 19 = 2 x 8 + 3, so neither side divides into whole 8 x 8 tiles.
  MakePicture(dir.filePath("in/a.png"), 1, 29, 19);
  MakePicture(dir.filePath("in/b.png"), 2, 29, 19);
  const QString input = dir.filePath("in/b.png");
  // Share 2 of 2 of the sorted inputs a and b holds only b, the picture the crash build crashes
  // on.
  const QStringList arguments = {"--shard",
                                 "2/2",
                                 "-t",
                                 "8x8",
                                 "-q",
                                 "-o",
                                 dir.filePath("out"),
                                 "--manifest",
                                 dir.filePath("failed.jsonl"),
                                 dir.filePath("in")};
  QCOMPARE(Run(KESTROVA_CRASHTEST_PROGRAM, arguments, {"KESTROVA_TEST_CRASH_ON=b.png"}).exit_code,
           1);
  const QString join = qEnvironmentVariable("KESTROVA_PROGRAM_DIR") + "/kestrova-join";
  // With only the failed run's manifest, the join must refuse b.
  const Ran refused = Run(join, {"-o", dir.filePath("b-again.png"), "--manifest",
                                 dir.filePath("failed.jsonl"), "--input", input});
  QCOMPARE(refused.exit_code, 1);
  QVERIFY2(refused.err.contains("was not split whole"), refused.err.constData());

  QStringList resumed = arguments;
  // The retry writes its own manifest, so the failed one is kept for the concatenation below.
  resumed[resumed.indexOf(dir.filePath("failed.jsonl"))] = dir.filePath("retry.jsonl");
  QCOMPARE(Split(QStringList{"--resume"} + resumed).exit_code, 0);
  // A share's manifests one after the other: the retry's line holds.
  QFile both(dir.filePath("both.jsonl"));
  QVERIFY(both.open(QIODevice::WriteOnly));
  for (const char* part : {"failed.jsonl", "retry.jsonl"}) {
    QFile file(dir.filePath(part));
    QVERIFY(file.open(QIODevice::ReadOnly));
    both.write(file.readAll());
  }
  both.close();
  QCOMPARE(Run(join,
               {"-o", dir.filePath("b-again.png"), "--manifest", both.fileName(), "--input", input})
               .exit_code,
           0);
  // Both images are converted to RGB32 so that only pixels are compared, not the format each file
  // loads in.
  QCOMPARE(QImage(dir.filePath("b-again.png")).convertToFormat(QImage::Format_RGB32),
           QImage(input).convertToFormat(QImage::Format_RGB32));
}

// SIGINT to the program (not to its children) stops every picture at its next row; what was
// partly written goes, and --resume then splits every picture. A partial file a killed run left
// goes too; one a living writer holds stays.
void TestSplitBatch::InterruptedBatchLeavesNoPartialFileAndResumesWhole() {
  QTemporaryDir dir;
  QDir(dir.path()).mkpath("in");
  QDir(dir.path()).mkpath("out");
  // Six 2400 x 2400 pictures with -j 1 are done one after another, which gives time to stop the
  // run while its first picture is still being written.
  constexpr int kPictures = 6;
  for (int i = 0; i < kPictures; ++i) {
    MakePicture(dir.filePath(QStringLiteral("in/p%1.png").arg(i)), i, 2400, 2400);
  }
  const QStringList arguments{"-j",
                              "1",
                              "-g",
                              "3x3",
                              "-o",
                              dir.filePath("out"),
                              "--manifest",
                              dir.filePath("m.jsonl"),
                              dir.filePath("in")};
  QProcess process;
  process.start(SplitProgram(), arguments);
  QVERIFY(process.waitForStarted());
  // As soon as the first piece is in place, the run is half way through its first pictures.
  QDeadlineTimer deadline(60000);
  // Waits up to 60 s for the first visible piece; a run that ends sooner is skipped below, since
  // there is nothing left to interrupt.
  while (Pieces(dir.filePath("out")).isEmpty() && process.state() == QProcess::Running &&
         !deadline.hasExpired()) {
    QTest::qWait(5);
  }
  if (process.state() != QProcess::Running) {
    QSKIP("the run ended before it could be stopped");
  }
  ::kill(static_cast<pid_t>(process.processId()), SIGINT);
  QVERIFY(process.waitForFinished(60000));
  QCOMPARE(process.exitStatus(), QProcess::NormalExit);
  // 130 is 128 plus SIGINT's number, 2.
  QCOMPARE(process.exitCode(), 130);
  const QString said = process.readAllStandardError();
  QVERIFY2(said.contains("stopped by Ctrl-C (SIGINT): ") && said.contains("--resume"),
           qPrintable(said));
  const QStringList hidden = QDir(dir.filePath("out")).entryList(QDir::Files | QDir::Hidden);
  QVERIFY2(hidden.filter(".part").isEmpty(), qPrintable(hidden.join(' ')));
  // No other file whose name contains m.jsonl. may be left beside the manifest.
  QVERIFY2(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).filter("m.jsonl.").isEmpty(),
           qPrintable(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).join(' ')));
  // Fewer than 6 x 9 = 54 pieces shows that the run was stopped before it finished.
  QVERIFY(Pieces(dir.filePath("out")).size() < kPictures * 9);

  // What a killed run leaves, and a file a living writer is writing.
  QFile stale(dir.filePath("out/.kestrova-00000000000000aa.part"));
  QVERIFY(stale.open(QIODevice::WriteOnly));
  stale.close();
  QFile held(dir.filePath("out/.kestrova-00000000000000bb.part"));
  QVERIFY(held.open(QIODevice::WriteOnly));
  // The lock lasts while this test keeps the file open, so the resumed run must find it in use and
  // leave it.
  QCOMPARE(::flock(held.handle(), LOCK_EX | LOCK_NB), 0);

  const Ran resumed = Split(QStringList{"--resume"} + arguments);
  QCOMPARE(resumed.exit_code, 0);
  // Exactly one partial file must be reported as removed: the stale one, not the locked one.
  QVERIFY2(resumed.err.contains("removed 1 partial file a stopped run left in -o"),
           resumed.err.constData());
  QVERIFY(!stale.exists());
  QVERIFY(held.exists());
  held.close();
  // All 54 pieces are there; the locked .part file is hidden and so is not counted.
  QCOMPARE(Pieces(dir.filePath("out")).size(), kPictures * 9);
  const QMap<QString, QJsonObject> lines = ManifestLines(dir.filePath("m.jsonl"));
  QCOMPARE(lines.size(), kPictures);
  for (const QJsonObject& line : lines) {
    QCOMPARE(line["status"].toString(), "ok");
  }
}

KESTROVA_TEST_MAIN(TestSplitBatch)
#include "test_split_batch.moc"
