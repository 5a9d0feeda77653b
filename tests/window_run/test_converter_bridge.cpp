/*
 * Tests the bridge between the window and the converter program. They cover the long-wait progress
 * text that BarAtPoll computes per poll, rounding and window style, RunAndWait's codes, bar texts
 * and error output, and a converter that must die with its window. They also cover the temporary
 * and private folder checks, and writing the converter file next to them. Bar helpers record every
 * text shown, and one of them releases a waiting shell child by creating a file.
 * EnvironmentOverride and the lstat helpers let the folder tests set and inspect state, then put
 * it back.
 */
#include "converter_file.h"
#include "deadline.h"
#include "run_and_wait.h"
#include "temporary_folder.h"
#include "test_main.h"

#include <QFile>
#include <QTemporaryDir>

#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <thread>

using namespace kestrova;
using kestrova::testing::WaitStatusWithin;

namespace {

// A ProgressBarView that keeps its value and text in public fields and logs every text set, in
// order, so a test can compare the whole sequence the bar was given.
class RecordingBar : public ProgressBarView {
 public:
  int Value() const override { return value; }
  void SetValue(int new_value) override { value = new_value; }
  QString Text() const override { return text; }
  void SetText(const QString& new_text) override {
    text = new_text;
    // Each call appends, repeats included, so a test can count exactly how many times the text was
    // set.
    texts << new_text;
  }

  int value = 0;
  QString text;
  QStringList texts;
};

// Creates `release` (a file a waiting child looks for) once the bar has shown the long wait twice.
class ReleasingBar : public RecordingBar {
 public:
  explicit ReleasingBar(QString release) : release_(std::move(release)) {}
  void SetText(const QString& new_text) override {
    RecordingBar::SetText(new_text);
    // Only texts that start with "Please wait" are counted, and the file is made at the second one
    // only. The child therefore cannot end before the bar has been updated during the long wait at
    // least twice.
    if (new_text.startsWith("Please wait") && ++long_wait_texts_ == 2) {
      // Opening a missing file WriteOnly creates it empty; the temporary QFile closes at the end
      // of the statement and its result is not checked.
      QFile(release_).open(QIODevice::WriteOnly);
    }
  }

 private:
  QString release_;
  int long_wait_texts_ = 0;
};

// Sets an environment variable for one test and puts the old value back afterwards.
class EnvironmentOverride {
 public:
  // had_value_ is read before qputenv, so a variable that was unset is told apart from one set to
  // empty; in both cases old_ holds an empty array.
  EnvironmentOverride(const char* name, const QByteArray& value)
      : name_(name), had_value_(qEnvironmentVariableIsSet(name)), old_(qgetenv(name)) {
    qputenv(name, value);
  }
  // Overrides declared in one scope are destroyed in reverse order, so each puts back exactly the
  // value it saw when it was made.
  ~EnvironmentOverride() {
    if (had_value_) {
      qputenv(name_, old_);
    } else {
      qunsetenv(name_);
    }
  }

 private:
  const char* name_;
  bool had_value_;
  QByteArray old_;
};

// lstat, not stat, so a symbolic link gives its own mode, not its target's; 0 when the path cannot
// be examined, which fails both S_ISDIR and any mode comparison.
mode_t ModeOf(const QString& path) {
  struct stat info {};
  return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode : 0;
}

// Also lstat, and 0 on failure; the same number before and after a call is what shows a file was
// left in place rather than replaced.
ino_t InodeOf(const QString& path) {
  struct stat info {};
  return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_ino : 0;
}

QByteArray ReadAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Waits up to `seconds` for the file to appear and gives its number; 0 when it did not.
pid_t PidWithin(const QString& path, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    // Trimmed so echo's newline does not count; a missing or still-empty file reads as empty and
    // the loop tries again after 5 ms. Non-numeric content gives 0 from toInt, the same as a
    // timeout.
    if (const QByteArray pid = ReadAll(path).trimmed(); !pid.isEmpty()) {
      return pid.toInt();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return 0;
}

}  // namespace

class ConverterBridgeTest : public QObject {
  Q_OBJECT

 private slots:
  // Rows trace the schedule from the outside: nothing before poll 50; from then the text gains ",
  // Please wait.. " and the count poll − 50 (poll 200 shows 150). The value is set at poll 50 and
  // at each 150th poll after it, rising by the step. Eleven steps of 2 from 25 reach 47, the
  // twelfth stops at the target 48, and it stays there.
  void barAtPoll_data() {
    QTest::addColumn<int>("poll");
    QTest::addColumn<QString>("bar_text");
    QTest::addColumn<int>("bar_value");
    QTest::addColumn<int>("file_count");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("value");  // -1: value left alone

    const QString photo = QStringLiteral("Processing: photo.png");
    // Four files, the first at 25: step 2.5 → 2, target 47.5 → 48.
    QTest::newRow("before five seconds") << 49 << photo << 25 << 4 << QString() << -1;
    QTest::newRow("first notice") << 50 << photo << 25 << 4 << photo + ", Please wait.. 0" << 25;
    QTest::newRow("counting") << 51 << photo << 25 << 4 << photo + ", Please wait.. 1" << -1;
    QTest::newRow("first step") << 200 << photo << 25 << 4 << photo + ", Please wait.. 150" << 27;
    QTest::newRow("second step") << 350 << photo << 25 << 4 << photo + ", Please wait.. 300" << 29;
    QTest::newRow("eleventh step")
        << 50 + 11 * 150 << photo << 25 << 4 << photo + ", Please wait.. 1650" << 47;
    QTest::newRow("held at target")
        << 50 + 12 * 150 << photo << 25 << 4 << photo + ", Please wait.. 1800" << 48;
    QTest::newRow("still at target")
        << 50 + 40 * 150 << photo << 25 << 4 << photo + ", Please wait.. 6000" << 48;
    // The last file of one: step 10, target 190, but the bar never goes past 100.
    QTest::newRow("one file") << 50 << photo << 100 << 1 << photo + ", Please wait.. 0" << 100;
    QTest::newRow("one file later")
        << 200 << photo << 100 << 1 << photo + ", Please wait.. 150" << 100;
    QTest::newRow("empty bar text") << 50 << QString() << 0 << 2 << "Please wait.. 0" << 0;
    // Eight files at 12: step 1.25 → 1, target 12.5 + 12 - 1 = 23.5 → 24 (ties to even).
    QTest::newRow("target tie to even")
        << 50 + 20 * 150 << photo << 12 << 8 << photo + ", Please wait.. 3000" << 24;
    QTest::newRow("no files") << 50 << photo << 0 << 0 << photo + ", Please wait.. 0" << -1;
  }
  void barAtPoll() {
    QFETCH(int, poll);
    QFETCH(QString, bar_text);
    QFETCH(int, bar_value);
    QFETCH(int, file_count);
    QFETCH(QString, text);
    QFETCH(int, value);
    // An empty optional means the bar is left entirely alone; rows with an empty expected text
    // stand for that case.
    const auto shown = BarAtPoll(poll, bar_text, bar_value, file_count);
    if (text.isEmpty()) {
      QVERIFY(!shown);
      return;
    }
    QVERIFY(shown);
    QCOMPARE(shown->text, text);
    // value_or(-1) turns an empty value (text changed, value untouched) into the column's -1.
    QCOMPARE(shown->value.value_or(-1), value);
  }

  // Halves go to the even neighbour for both signs: 2.5 → 2, 3.5 → 4, −2.5 → −2. For the style, no
  // value, −1 and 7 all give 6, while 0 and 4 pass through unchanged.
  void roundHalfEvenAndWindowStyle() {
    QCOMPARE(RoundHalfEven(2.5), 2LL);
    QCOMPARE(RoundHalfEven(3.5), 4LL);
    QCOMPARE(RoundHalfEven(-2.5), -2LL);
    QCOMPARE(RoundHalfEven(0.4), 0LL);
    QCOMPARE(EffectiveWindowStyle(std::nullopt), 6);
    QCOMPARE(EffectiveWindowStyle(-1), 6);
    QCOMPARE(EffectiveWindowStyle(7), 6);
    QCOMPARE(EffectiveWindowStyle(0), 0);
    QCOMPARE(EffectiveWindowStyle(4), 4);
  }

  void runAndWaitMissingProgramFailsAtOnce() {
    QTemporaryDir dir;
    RecordingBar bar;
    // A poll interval of an hour: waiting even once for a program that never started would hold
    // the test until CTest's limit.
    QCOMPARE(RunAndWait(dir.filePath("no-such-program"), {"-out", "jpeg", "x.png"}, 0, &bar,
                        "Processing: a.png", 50, 2, nullptr, std::chrono::hours(1)),
             -2147221451);
    // A program that never started leaves the bar untouched: not even the passed text is shown.
    QVERIFY(bar.texts.isEmpty());
  }

  // The file exists and is readable, yet RunAndWait reports a start failure as kStartFailureBase
  // plus an offset instead of an exit code from the file.
  void runAndWaitNotAProgram() {
    QTemporaryDir dir;
    QFile file(dir.filePath("plain"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("not a program");
    file.close();
    // Mode 0644 stops even root from running it.
    QCOMPARE(RunAndWait(file.fileName(), {}), kStartFailureBase + 70);
  }

  void runAndWaitReturnsExitCode_data() {
    QTest::addColumn<QString>("program");
    QTest::addColumn<int>("exit_code");
    QTest::newRow("true") << "/bin/true" << 0;
    QTest::newRow("false") << "/bin/false" << 1;
  }
  // Only the default arguments after the bar are used, so the exit code comes back unchanged for
  // both a success and a failure.
  void runAndWaitReturnsExitCode() {
    QFETCH(QString, program);
    QFETCH(int, exit_code);
    RecordingBar bar;
    bar.text = "Processing: a.png";
    QCOMPARE(RunAndWait(program, {}, 0, &bar, bar.text, 50, 2), exit_code);
    // A quick conversion only gets its own text back.
    QCOMPARE(bar.texts, QStringList{"Processing: a.png"});
  }

  void runAndWaitShowsLongWaitAndRestoresText() {
    // The program ends only once the bar has shown the long wait, however many polls that takes
    // on a busy machine.
    QTemporaryDir dir;
    const QString release = dir.filePath("release");
    ReleasingBar bar(release);
    // The shell gets the release path as $0 and checks for it every 10 ms. With a 1 ms poll
    // interval and the long wait starting at poll 100, the wait text comes up after about 100 ms,
    // and the child is released at its second showing.
    const int code =
        RunAndWait("/bin/sh", {"-c", "while [ ! -e \"$0\" ]; do sleep 0.01; done", release}, 0,
                   &bar, QString(), 100, 1, nullptr, std::chrono::milliseconds(1));
    QCOMPARE(code, 0);
    QVERIFY(bar.texts.size() > 2);
    // The given bar text was empty, so the long-wait text has no "…, " prefix, as in the "empty
    // bar text" row of barAtPoll.
    QVERIFY(bar.texts.first().startsWith("Please wait.. 0"));
    // After a long wait the bar ends at 100 with the text "Progress Bar", not with the empty text
    // passed in.
    QCOMPARE(bar.value, 100);
    QCOMPARE(bar.text, QString("Progress Bar"));
  }

  // A window killed with SIGKILL (as an out-of-memory killer does) cannot stop its converter; the
  // kernel does, at once rather than when the conversion is done.
  void programEndsWithTheWindow() {
    QTemporaryDir dir;
    const QString pid_file = dir.filePath("converter.pid");
    // Orphans come to this process, so it can see how the program ends.
    QCOMPARE(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    // The forked child acts as the window: it starts the converter through RunProgram. The shell
    // writes its pid to a .part file and renames it, so PidWithin never reads a half-written
    // number, and exec keeps that same pid for sleep 600.
    const pid_t window = ::fork();
    QVERIFY(window >= 0);
    if (window == 0) {
      RunProgram(
          "/bin/sh",
          {"-c", "echo $$ > \"$0.part\" && mv \"$0.part\" \"$0\" && exec sleep 600", pid_file});
      ::_exit(0);
    }
    const pid_t converter = PidWithin(pid_file, 20);
    // Without a pid the window is killed here too, so the child does not linger while the asserts
    // below fail.
    if (converter == 0) {
      ::kill(window, SIGKILL);
    }
    QCOMPARE(::kill(window, SIGKILL), 0);
    // Reaps the window, which lets the kernel finish tearing down what depends on it.
    QVERIFY(WaitStatusWithin(window, 20));
    QVERIFY2(converter > 0, "the program did not start within 20 s");
    // After the window dies, the converter is reparented to this subreaper, so it can be waited
    // for here; only death by SIGKILL passes below.
    const std::optional<int> status = WaitStatusWithin(converter, 20);
    // On timeout the converter is killed and reaped before any assertion can return early, so no
    // 600-second sleep outlives the test.
    if (!status) {
      ::kill(converter, SIGKILL);
      WaitStatusWithin(converter, 20);
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    QVERIFY2(status, "the program outlived the window by 20 s");
    QVERIFY(WIFSIGNALED(*status));
    QCOMPARE(WTERMSIG(*status), SIGKILL);
  }

  void runAndWaitCollectsErrorOutput() {
    QString error_output;
    // With no bar and empty text, zero values are passed; ls names the missing path in its
    // message, which shows the error stream was captured into the string.
    QVERIFY(RunAndWait("/bin/ls", {"/no/such/folder"}, 0, nullptr, {}, 0, 0, &error_output) != 0);
    QVERIFY2(error_output.contains("/no/such/folder"), qPrintable(error_output));
  }

  // A TEMP value is returned as given; the test never creates /some/where.
  void temporaryFolderFromEnvironment() {
    EnvironmentOverride temp("TEMP", "/some/where");
    const TemporaryFolderResult folder = TemporaryFolder();
    QVERIFY(folder.ok());
    QCOMPARE(folder.path, QString("/some/where"));
  }

  void temporaryFolderPrivateWhenUnset() {
    QTemporaryDir home;
    // In test mode the cache location lies under the home folder.
    EnvironmentOverride cache("HOME", QFile::encodeName(home.path()));
    // TEMP set to empty is treated the same as unset, so the private folder is made under the
    // overridden HOME.
    EnvironmentOverride temp("TEMP", "");
    const TemporaryFolderResult folder = TemporaryFolder();
    QVERIFY2(folder.ok(), qPrintable(folder.error));
    QVERIFY(folder.path.startsWith(home.path()));
    QVERIFY(S_ISDIR(ModeOf(folder.path)));
    // The folder exists after the call and has mode 0700 exactly; the second call returns the same
    // path rather than a new one.
    QCOMPARE(ModeOf(folder.path) & 0777, mode_t{0700});
    // Used again as it is.
    QCOMPARE(TemporaryFolder().path, folder.path);
  }

  // PrivateFolder refuses a symbolic link, a folder open to other users (0755), a regular file,
  // and a folder owned by another user, each with the message checked where the test names one.
  void privateFolderRefusesPlantedOnes() {
    QTemporaryDir dir;
    const QString target = dir.filePath("elsewhere");
    QVERIFY(QDir().mkdir(target));
    const QString link = dir.filePath("link");
    QVERIFY(QFile::link(target, link));
    QVERIFY(PrivateFolder(link).error.contains("symbolic link"));

    const QString open_folder = dir.filePath("open");
    QVERIFY(QDir().mkdir(open_folder));
    QVERIFY(::chmod(QFile::encodeName(open_folder).constData(), 0755) == 0);
    QVERIFY(PrivateFolder(open_folder).error.contains("open to other users"));

    const QString file = dir.filePath("file");
    QFile(file).open(QIODevice::WriteOnly);
    QVERIFY(!PrivateFolder(file).ok());

    // Only root can hand a folder to another uid with chown, so this case runs only then.
    if (::geteuid() == 0) {
      const QString foreign = dir.filePath("foreign");
      QVERIFY(QDir().mkdir(foreign));
      QVERIFY(::chmod(QFile::encodeName(foreign).constData(), 0700) == 0);
      QVERIFY(::chown(QFile::encodeName(foreign).constData(), 65534, 65534) == 0);
      QVERIFY(PrivateFolder(foreign).error.contains("another user"));
    }
  }

  void embeddedConverterIsTheBuiltProgram() {
    // KESTROVA_PROGRAM_DIR names where the built programs lie; if kestrova-jpeg is not there the
    // test is skipped. Otherwise the bytes held in the program must equal that file exactly.
    const QString built = qEnvironmentVariable("KESTROVA_PROGRAM_DIR") + "/kestrova-jpeg";
    if (!QFile::exists(built)) {
      QSKIP("The converter program was not built beside the tests.");
    }
    QCOMPARE(ConverterProgramBytes(), ReadAll(built));
  }

  void converterFileWrittenAndKept() {
    QTemporaryDir dir;
    const QByteArray bytes = "#!/bin/true\nour converter\n";
    const QString path = ConverterFilePath(dir.path());

    // The first call writes the bytes with mode 0700 at ConverterFilePath and reports that path.
    ConverterFileResult result = MakeConverterAvailable(dir.path(), bytes);
    QVERIFY2(result.ok(), qPrintable(result.error));
    QCOMPARE(result.path, path);
    QCOMPARE(ReadAll(path), bytes);
    QCOMPARE(ModeOf(path) & 0777, mode_t{0700});

    const ino_t written = InodeOf(path);
    // A second call with an intact file keeps the same inode, so a file already correct is not
    // replaced.
    QVERIFY(MakeConverterAvailable(dir.path(), bytes).ok());
    QCOMPARE(InodeOf(path), written);

    // Nothing but the converter was ever written into the folder.
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList(kConverterFileName));
  }

  void plantedConverterReplacedNeverRun_data() {
    QTest::addColumn<QString>("kind");
    QTest::newRow("other bytes") << "other";
    QTest::newRow("same bytes, open to others") << "writable";
    QTest::newRow("link to the same bytes") << "link";
  }
  void plantedConverterReplacedNeverRun() {
    QFETCH(QString, kind);
    QTemporaryDir dir;
    const QByteArray bytes = ConverterProgramBytes();
    QVERIFY(!bytes.isEmpty());
    const QString path = ConverterFilePath(dir.path());
    const QString marker = dir.filePath("ran");
    const QString elsewhere = dir.filePath("elsewhere");
    if (kind == "other") {
      QFile planted(path);
      QVERIFY(planted.open(QIODevice::WriteOnly));
      planted.write(("#!/bin/sh\ntouch " + marker + "\n").toUtf8());
      planted.close();
      QVERIFY(::chmod(QFile::encodeName(path).constData(), 0755) == 0);
    } else if (kind == "writable") {
      QFile planted(path);
      QVERIFY(planted.open(QIODevice::WriteOnly));
      planted.write(bytes);
      planted.close();
      QVERIFY(::chmod(QFile::encodeName(path).constData(), 0777) == 0);
    } else {
      QFile target(elsewhere);
      QVERIFY(target.open(QIODevice::WriteOnly));
      target.write(bytes);
      target.close();
      QVERIFY(QFile::link(elsewhere, path));
    }
    // Each kind fails the check in a different way: wrong contents, mode 0777, or a link to
    // correct bytes.
    QVERIFY(!ConverterFileIsIntact(path, bytes));

    // Afterwards the path is a plain file, not a link, holding the expected bytes with mode 0700,
    // and the check now passes.
    const ConverterFileResult result = MakeConverterAvailable(dir.path(), bytes);
    QVERIFY2(result.ok(), qPrintable(result.error));
    QCOMPARE(ReadAll(path), bytes);
    QVERIFY(ConverterFileIsIntact(path, bytes));
    QVERIFY(!QFileInfo(path).isSymLink());
    QCOMPARE(ModeOf(path) & 0777, mode_t{0700});

    // What runs now is our converter: it refuses a missing picture and touches nothing else.
    QCOMPARE(RunAndWait(path, ConversionArguments(dir.filePath("temp.png"))), 1);
    QVERIFY(!QFile::exists(marker));
  }

  void converterCannotBeWrittenIntoMissingFolder() {
    QTemporaryDir dir;
    // A missing folder is not created: the result fails and carries a non-empty error.
    const ConverterFileResult result = MakeConverterAvailable(dir.filePath("gone"), "bytes");
    QVERIFY(!result.ok());
    QVERIFY(!result.error.isEmpty());
  }

  void conversionArguments() {
    // The converter is always asked for JPEG output, with the picture's path as the last argument.
    QCOMPARE(ConversionArguments("/t/temp.png"), (QStringList{"-out", "jpeg", "/t/temp.png"}));
  }
};

KESTROVA_TEST_MAIN(ConverterBridgeTest)
#include "test_converter_bridge.moc"
