/*
 * Checks kestrova's child-process plumbing with real pipes and processes: the one-line messages a
 * child writes and the parent reads back, what happens to a run's children when the run itself is
 * killed, and the words given for each way a child can end. EndsWithin and LineWithin put a
 * deadline on every wait, so a hang shows up as a failed check instead of a stuck test.
 */
#include "child_messages.h"
#include "child_runner.h"
#include "sandbox_dir.h"
#include "test_main.h"

#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>

using kestrova::testing::SandboxDir;

namespace {

// Waits for the process to end, reaping it; false when it still runs after `seconds`.
bool EndsWithin(pid_t pid, int seconds) {
  // Polls with WNOHANG every 5 ms instead of blocking, so a process that never ends costs at most
  // `seconds`.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    const pid_t ended = ::waitpid(pid, &status, WNOHANG);
    // ECHILD means the pid is no longer a child of this process, for example because it was
    // already reaped, so it counts as ended.
    if (ended == pid || (ended < 0 && errno == ECHILD)) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Reads one line from the descriptor within `seconds`; empty when none came.
QByteArray LineWithin(int fd, int seconds) {
  QByteArray line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  char c = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd polled{fd, POLLIN, 0};
    // Each poll waits at most 50 ms, so the deadline is checked about twenty times a second even
    // when nothing arrives.
    if (::poll(&polled, 1, 50) == 1) {
      // A failed read or end of file gives up at once; bytes that arrive before the deadline
      // without a newline are dropped too.
      if (::read(fd, &c, 1) != 1) {
        return {};
      }
      if (c == '\n') {
        return line;
      }
      line += c;
    }
  }
  return {};
}

}  // namespace

class TestChildRunner : public QObject {
  Q_OBJECT

 private slots:
  // What a child tells comes back as it was told, through a real pipe; a line of no message is
  // taken for none.
  void ChildMessagesComeBackAsTold() {
    using Kind = kestrova::ChildMessage::Kind;
    int pipe_ends[2];
    QCOMPARE(::pipe(pipe_ends), 0);
    // Only the write end is used here; closing it before reading lets readAll see end of file
    // instead of waiting.
    const int out = pipe_ends[1];
    QVERIFY(kestrova::TellSize(out, 640, 480));
    QVERIFY(kestrova::TellFailureKind(out, "cut-short"));
    // The newline inside the text must not split the message: it comes back as a space, so each
    // message stays one line.
    QVERIFY(kestrova::TellFailure(out, "two\nlines"));
    QVERIFY(kestrova::TellPieceDone(out));
    QVERIFY(kestrova::TellRowsRead(out, 0.25));
    QVERIFY(kestrova::TellWarning(out, "many pieces"));
    QVERIFY(kestrova::TellReport(out, "{\"input\":\"a b.png\"}"));
    // Two hand-written lines that no Tell call produces; both must come back as kUnknown rather
    // than be dropped, which is why nine messages are expected.
    QVERIFY(kestrova::WriteLine(out, "d 1"));
    QVERIFY(kestrova::WriteLine(out, "x what"));
    ::close(out);
    QFile in;
    QVERIFY(in.open(pipe_ends[0], QIODevice::ReadOnly, QFileDevice::AutoCloseHandle));
    std::vector<kestrova::ChildMessage> messages;
    for (const QByteArray& line : in.readAll().split('\n')) {
      if (!line.isEmpty()) {
        messages.push_back(kestrova::ReadChildMessage(line.toStdString()));
      }
    }
    QCOMPARE(messages.size(), std::size_t{9});
    QCOMPARE(messages[0].kind, Kind::kSize);
    QCOMPARE(messages[0].width, 640);
    QCOMPARE(messages[0].height, 480);
    QCOMPARE(messages[1].kind, Kind::kFailureKind);
    QCOMPARE(messages[1].text, std::string("cut-short"));
    QCOMPARE(messages[2].kind, Kind::kFailure);
    QCOMPARE(messages[2].text, std::string("two lines"));
    QCOMPARE(messages[3].kind, Kind::kPieceDone);
    QCOMPARE(messages[4].kind, Kind::kRowsRead);
    QCOMPARE(messages[4].fraction, 0.25);
    QCOMPARE(messages[5].text, std::string("many pieces"));
    QCOMPARE(messages[6].kind, Kind::kReport);
    QCOMPARE(messages[6].text, std::string("{\"input\":\"a b.png\"}"));
    QCOMPARE(messages[7].kind, Kind::kUnknown);
    QCOMPARE(messages[8].kind, Kind::kUnknown);
  }

  void childrenEndWithTheirParent();
  void endReasons_data();
  void endReasons();
};

// A run killed with SIGKILL (as an out-of-memory killer or a batch system's hard limit does) has
// no chance to stop its children; the kernel tells them, and each removes the file it was
// writing.
void TestChildRunner::childrenEndWithTheirParent() {
  SandboxDir sandbox;
  // Orphans come to this process, so it can tell whether they end.
  QCOMPARE(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int report[2];
  // O_CLOEXEC keeps the report pipe from being inherited across an exec.
  QCOMPARE(::pipe2(report, O_CLOEXEC), 0);
  const std::string folder = QFile::encodeName(sandbox.path()).toStdString();
  // The variable named parent holds the pid of the forked copy that plays the run; inside that
  // copy it is 0.
  const pid_t parent = ::fork();
  QVERIFY(parent >= 0);
  if (parent == 0) {
    ::close(report[0]);
    // Each child creates its .part file with O_EXCL, writes 12 bytes and reports its pid, or -1 if
    // either step failed, then pauses forever, so only its parent's death can end it.
    kestrova::RunInChildren(
        2, 2,
        [&folder](int index, int out) {
          const std::string part = folder + "/.kestrova-" + std::to_string(index) + ".part";
          const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
          const bool written = fd >= 0 && ::write(fd, "half a piece", 12) == 12;
          kestrova::WriteLine(out, std::to_string(written ? ::getpid() : -1));
          for (;;) {
            ::pause();  // a piece that takes for ever to write
          }
        },
        [&report](int, const std::string& line) { kestrova::WriteLine(report[1], line); },
        [](int, int) {});
    ::_exit(0);
  }
  ::close(report[1]);
  QList<pid_t> children;
  for (int i = 0; i < 2; ++i) {
    // An empty line or a reported -1 parses to a value not above zero, so a child that could not
    // write its file fails the check here.
    const QByteArray line = LineWithin(report[0], 20);
    QVERIFY2(line.toInt() > 0, "a child did not start writing within 20 s");
    children << line.toInt();
  }
  ::close(report[0]);
  // Both .part names begin with a dot, so QDir::Hidden is needed to count them.
  QCOMPARE(QDir(sandbox.path()).entryList(QDir::Files | QDir::Hidden).size(), 2);

  // SIGKILL cannot be caught, so the run gets no chance to clean up; any removal of the files has
  // to happen in the children.
  QCOMPARE(::kill(parent, SIGKILL), 0);
  QVERIFY(EndsWithin(parent, 20));
  for (const pid_t child : children) {
    const bool ended = EndsWithin(child, 20);
    // A child that survives is killed and reaped before the check fails, so no process outlives
    // the test.
    if (!ended) {
      ::kill(child, SIGKILL);
      EndsWithin(child, 20);
    }
    QVERIFY2(ended, "a child outlived its parent by 20 s");
  }
  QCOMPARE(QDir(sandbox.path()).entryList(QDir::Files | QDir::Hidden), QStringList());
}

void TestChildRunner::endReasons_data() {
  QTest::addColumn<int>("wait_status");
  QTest::addColumn<QString>("reason");
  // A wait status equal to a signal number means the process was killed by that signal without a
  // core dump; 0 is a normal exit with code 0, and -1 stands for no process at all.
  QTest::newRow("exit 0") << 0 << "";
  QTest::newRow("file size limit") << int(SIGXFSZ) << "the disk is full or the file is too large";
  QTest::newRow("crash") << int(SIGSEGV)
                         << "crashed while reading the picture (signal 11, "
                            "Segmentation fault)";
  QTest::newRow("no process") << -1 << "no process could be started for it";
}

void TestChildRunner::endReasons() {
  QFETCH(int, wait_status);
  QFETCH(QString, reason);
  QCOMPARE(QString::fromStdString(kestrova::ChildEndReason(wait_status)), reason);
}

KESTROVA_TEST_MAIN(TestChildRunner)
#include "test_child_runner.moc"
