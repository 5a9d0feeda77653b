/*
 * Drives the main window's split run end to end through a test fixture. Each slot adds pictures to
 * the file list, sets a grid, starts a run, and then checks three things: the pieces written to
 * the output folder, the messages shown, and the pointer and progress bar left afterwards. Some
 * slots act while a run is still going. They do this either from a zero-delay timer that fires
 * once the run lets events through, or from a background thread that pauses the converter child
 * process. ChildRunning finds that child by scanning /proc for a process of the given name whose
 * parent is this test.
 */
#include "file_list_view.h"
#include "form1_fixture.h"
#include "progress_bar.h"
#include "split_fixture.h"
#include "test_main.h"

#include <QDir>
#include <QImage>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

using namespace kestrova;
using namespace kestrova::testing;

namespace {

// The id of a child process of this one that runs the program `name`, or 0.
pid_t ChildRunning(const QByteArray& name) {
  // Non-numeric entries fail toInt and are skipped below, so only process folders get their stat
  // file read.
  for (const QString& entry : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    bool is_process = false;
    const pid_t pid = entry.toInt(&is_process);
    QFile stat("/proc/" + entry + "/stat");
    if (!is_process || !stat.open(QIODevice::ReadOnly)) {
      continue;
    }
    // "pid (name) state parent ..."
    const QByteArray line = stat.readAll();
    // The name lies between the first '(' and the last ')'. Taking the last closing parenthesis
    // keeps a name that itself holds ')' whole.
    const qsizetype open = line.indexOf('(');
    const qsizetype close = line.lastIndexOf(')');
    if (open < 0 || close < open || line.mid(open + 1, close - open - 1) != name) {
      continue;
    }
    // After ") " come the state and then the parent id, so field 1 of the rest is the parent. For
    // example, "1234 (kestrova-jpeg) S 987 ..." gives "S 987 ...", whose field 1 is 987, compared
    // with getpid().
    if (line.mid(close + 2).split(' ').value(1).toInt() == getpid()) {
      return pid;
    }
  }
  // 0 when no such child is running, which the caller's if treats as false.
  return 0;
}

}  // namespace

class SplitRunTest : public QObject {
  Q_OBJECT

 private slots:
  void twoPicturesGiveTwelveCorrectPieces() {
    SplitFixture fixture;
    const QImage first = Blocks(90, 64, 1);
    const QImage second = Blocks(61, 41, 2);  // remainders: 1 column and 1 row in no piece
    fixture.AddPicture("in/first.png", first);
    // Pieces are named from the part before the first dot, so "second.old.png" must yield
    // "second_0001.png", not "second.old_0001.png".
    fixture.AddPicture("in/second.old.png", second);
    fixture.Grid("2", "3");
    fixture.Split();

    QCOMPARE(fixture.dialogs().Messages(), QStringList("Done."));
    QStringList expected;
    for (const char* base : {"first", "second"}) {
      for (int k = 1; k <= 6; ++k) {
        // Four-digit, zero-padded, 1-based numbers: base "first" with k = 6 gives
        // "first_0006.png".
        expected << QStringLiteral("%1_%2.png").arg(base).arg(k, 4, 10, QChar(u'0'));
      }
    }
    QCOMPARE(fixture.Pieces(), expected);
    for (const auto& [base, source] : {std::pair{"first", first}, std::pair{"second", second}}) {
      // Three columns and two rows, remainders dropped: 90x64 gives 30x32 cells, and 61x41 gives
      // 20x20. Piece j sits at column j % 3, row j / 3.
      const QSize cell(source.width() / 3, source.height() / 2);
      for (int j = 0; j < 6; ++j) {
        const QImage piece(QStringLiteral("%1/%2_%3.png")
                               .arg(fixture.output, base)
                               .arg(j + 1, 4, 10, QChar(u'0')));
        QCOMPARE(piece.size(), cell);
        // Every piece must come out without an alpha channel.
        QVERIFY(!piece.hasAlphaChannel());
        const QPoint origin((j % 3) * cell.width(), (j / 3) * cell.height());
        // A mean difference under 3.0 is accepted instead of exact equality. The failing piece
        // index is shown in the message.
        QVERIFY2(MeanDifference(piece, source, origin) < 3.0, qPrintable(QString::number(j)));
      }
    }
    // After the run the window is idle again: not splitting, default pointer, and the bar back to
    // its label with value 0.
    QVERIFY(!fixture.window().is_splitting());
    QCOMPARE(fixture.window().pointer(), Form1::Pointer::kDefault);
    QCOMPARE(fixture.Control<QProgressBar>("ProgressBar1")->text(), QStringLiteral("Progress Bar"));
    QCOMPARE(fixture.Control<QProgressBar>("ProgressBar1")->value(), 0);
  }

  void oneByOneGivesTheWholePicture() {
    SplitFixture fixture;
    const QImage source = Blocks(33, 17, 3);
    fixture.AddPicture("in/photo.png", source);
    // A 1x1 grid gives a single piece the size of the whole picture, compared from origin (0,0).
    fixture.Grid("1", "1");
    fixture.Split();
    QCOMPARE(fixture.Pieces(), QStringList("photo_0001.png"));
    const QImage piece(fixture.output + "/photo_0001.png");
    QCOMPARE(piece.size(), source.size());
    QVERIFY(MeanDifference(piece, source, {}) < 3.0);
  }

  void laterRunsAndLaterRowsReplacePieces() {
    SplitFixture fixture;
    fixture.AddPicture("a/pic.png", Blocks(20, 20, 4));
    fixture.AddPicture("b/pic.png", Blocks(40, 40, 5));
    fixture.Grid("1", "1");
    fixture.Split();
    // The second row has the same base name: its piece replaces the first row's.
    QCOMPARE(fixture.Pieces(), QStringList("pic_0001.png"));
    QCOMPARE(QImage(fixture.output + "/pic_0001.png").size(), QSize(40, 40));

    // Only the list is cleared; the grid and output folder stay, so the next run writes
    // pic_0001.png over the 40x40 piece.
    fixture.window().file_list().ClearRows();
    fixture.AddPicture("c/pic.png", Blocks(30, 10, 6));
    fixture.Split();
    QCOMPARE(QImage(fixture.output + "/pic_0001.png").size(), QSize(30, 10));
    // Each run ends with its own "Done." message.
    QCOMPARE(fixture.dialogs().Messages(), QStringList({"Done.", "Done."}));
  }

  void unreadableRowsAreSkippedAndListed() {
    SplitFixture fixture;
    fixture.AddPicture("in/good.png", Blocks(24, 24, 7));
    const QString text = fixture.sandbox().AddFile("in/notes.png", "just some text\n");
    fixture.window().file_list().AppendRow(text);
    const QString missing = fixture.sandbox().Path("in/missing.png");
    fixture.window().file_list().AppendRow(missing);
    fixture.AddPicture("in/tiny.png", Blocks(2, 2, 8));  // finer grid than the picture
    fixture.Grid("2", "2");
    // good.png listed a second time writes the same nine names again, so the count below stays 9.
    fixture.window().file_list().AppendRow(fixture.sandbox().Path("in/good.png"));
    // Only the grid set last counts: 3x3, which is finer than the 2x2 tiny picture.
    fixture.Grid("3", "3");
    fixture.Split();

    QCOMPARE(fixture.Pieces().size(), 9);
    const QStringList messages = fixture.dialogs().Messages();
    QCOMPARE(messages.size(), 1);
    const QStringList lines = messages[0].split(u'\n');
    // One message holds the summary: "Done.", a blank line, "Not split:", then one "path: reason"
    // line per skipped row in list order.
    QCOMPARE(lines.mid(0, 3), QStringList({"Done.", "", "Not split:"}));
    QCOMPARE(lines.size(), 6);
    QVERIFY2(lines[3].startsWith(text + ": "), qPrintable(lines[3]));
    QVERIFY2(lines[4].startsWith(missing + ": "), qPrintable(lines[4]));
    QVERIFY2(lines[5].startsWith(fixture.sandbox().Path("in/tiny.png") + ": "),
             qPrintable(lines[5]));
    // Skipped rows go into the summary only; no separate error report is raised.
    QCOMPARE(fixture.dialogs().ErrorReports(), QStringList());
  }

  void lostPiecesAreListed() {
    SplitFixture fixture;
    fixture.AddPicture("in/photo.png", Blocks(40, 40, 9));
    // A folder standing where a piece goes cannot be replaced by a file, even by root.
    QVERIFY(QDir(fixture.output).mkpath("photo_0002.png"));
    fixture.Grid("1", "2");
    fixture.Split();
    const QString message = fixture.dialogs().Messages().value(0);
    // The run still completes and counts unwritten pieces per picture, here 1 of 2 for a 1x2 grid;
    // the piece that could be written is kept.
    QVERIFY2(message.contains("photo.png: 1 of 2 pieces not written"), qPrintable(message));
    QVERIFY(QFileInfo(fixture.output + "/photo_0001.png").isFile());
  }

  // A pipe in the list is told as not a regular file, never waited on; the other files split.
  void pipeInTheListIsNotARegularFile() {
    SplitFixture fixture;
    const QString pipe = fixture.sandbox().Path("pipe.png");
    // A reader that opens a named pipe blocks until a writer appears, so this test would hang if
    // the run opened it to read.
    QVERIFY(::mkfifo(qPrintable(pipe), 0600) == 0);
    fixture.window().file_list().AppendRow(pipe);
    fixture.AddPicture("in/a.png", Blocks(16, 16, 1));
    fixture.Grid("1", "1");
    fixture.Split();
    // The pipe comes first in the list, yet a.png still splits. The whole closing text is compared
    // exactly.
    QCOMPARE(fixture.Closing(),
             "Done.\n\nNot split:\n" + pipe + ": the file could not be read (not a regular file)");
    QCOMPARE(fixture.Pieces(), QStringList("a_0001.png"));
  }

  void barShowsEachFileShare() {
    SplitFixture fixture;
    for (int i = 0; i < 3; ++i) {
      fixture.AddPicture(QStringLiteral("in/p%1.png").arg(i), Blocks(16, 16, i));
    }
    QList<int> values;
    QProgressBar* bar = fixture.Control<QProgressBar>("ProgressBar1");
    // Records every value the bar takes during the run. Using the bar as context drops the
    // connection with the bar.
    connect(bar, &QProgressBar::valueChanged, bar, [&](int value) { values << value; });
    fixture.Grid("1", "1");
    fixture.Split();
    // Each of three equal files adds a third, truncated: 100/3 = 33, 200/3 = 66, then 100. The
    // reset to 0 after the run is recorded too.
    QCOMPARE(values, QList<int>({33, 66, 100, 0}));
  }

  // A conversion that lasts past the notice (the converter is held still until the bar says how
  // long it has waited) gives the bar its text back as soon as it ends, before the first piece.
  void longConversionGivesTheBarItsTextBackWhenItEnds() {
    SplitFixture fixture;
    fixture.AddPicture("in/a.png", Blocks(1500, 1500, 1));
    fixture.Grid("2", "2");
    std::atomic<pid_t> held = 0;
    // Polls /proc without pause until a kestrova-jpeg child appears, freezes it with SIGSTOP and
    // publishes its pid. request_stop ends the loop if none ever shows up.
    std::jthread holder([&held](std::stop_token stop) {
      while (!stop.stop_requested()) {
        if (const pid_t converter = ChildRunning("kestrova-jpeg")) {
          ::kill(converter, SIGSTOP);
          held = converter;
          return;
        }
      }
    });
    struct Shown {
      QString text;
      qsizetype pieces;
    };
    QList<Shown> shown;
    auto* bar = fixture.window().findChild<TextProgressBar*>("ProgressBar1");
    // Stores each text with the piece count at that moment. The first "Please wait" text resumes
    // the held converter, and exchange(0) makes sure SIGCONT is sent once.
    connect(bar, &TextProgressBar::textChanged, bar, [&](const QString& text) {
      shown.append({text, fixture.Pieces().size()});
      if (text.contains("Please wait") && held != 0) {
        ::kill(held.exchange(0), SIGCONT);
      }
    });
    fixture.Split();
    // Stops the poller if it never found the converter; the jthread joins when it goes out of
    // scope.
    holder.request_stop();
    QCOMPARE(fixture.Pieces().size(), 4);
    // Finds the waiting text shown while the converter was held, then the first later text without
    // "Please wait". That text must be the plain file line, shown while no piece is on disk yet.
    const auto waited = std::find_if(shown.cbegin(), shown.cend(), [](const Shown& one) {
      return one.text == "Processing: a.png, Please wait.. 0";
    });
    QVERIFY2(waited != shown.cend(), "the converter was not held");
    const auto restored = std::find_if(
        waited, shown.cend(), [](const Shown& one) { return !one.text.contains("Please wait"); });
    QVERIFY(restored != shown.cend());
    QCOMPARE(restored->text, QStringLiteral("Processing: a.png"));
    QCOMPARE(restored->pieces, 0);
    // The run ends with the bar's default label.
    QCOMPARE(shown.last().text, QStringLiteral("Progress Bar"));
  }

  void secondClickDuringARunDoesNothing() {
    SplitFixture fixture;
    fixture.AddPicture("in/a.png", Blocks(64, 64, 1));
    fixture.AddPicture("in/b.png", Blocks(64, 64, 2));
    fixture.Grid("2", "2");
    bool clicked_while_busy = false;
    // A zero-delay timer fires once the run lets events through. The Split inside it therefore
    // lands while the window reports both splitting and busy.
    QTimer::singleShot(0, &fixture.window(), [&] {
      clicked_while_busy = fixture.window().is_splitting() && fixture.window().IsBusy();
      fixture.Split();
    });
    fixture.Split();
    QVERIFY(clicked_while_busy);
    // One "Done." and 8 pieces (two pictures at 2x2) show the inner click started no second run.
    QCOMPARE(fixture.dialogs().Messages(), QStringList("Done."));
    QCOMPARE(fixture.Pieces().size(), 8);
  }

  // "Add All" started while a run lets events through leaves the run's hourglass in place, so
  // Clear List and Delete stay idle until the run ends; the folder's files are added.
  void intakeDuringARunKeepsTheRunBusy() {
    SplitFixture fixture;
    fixture.AddPicture("in/a.png", Blocks(64, 64, 1));
    fixture.AddPicture("in/b.png", Blocks(64, 64, 2));
    fixture.sandbox().AddFile("more/c.png", "x");
    fixture.Grid("4", "4");
    bool checked = false;
    QTimer::singleShot(0, &fixture.window(), [&] {
      // Queues the folder the browse dialog will return, so clicking Add All takes more/c.png
      // without a real dialog.
      fixture.dialogs().QueueBrowse(fixture.sandbox().Path("more"));
      fixture.Control<QPushButton>("PushButton4")->click();
      QVERIFY(fixture.window().is_splitting());
      QCOMPARE(fixture.window().pointer(), Form1::Pointer::kHourglass);
      // Clear List and Delete during the run leave the list as it is, three rows with c.png added.
      fixture.Control<QPushButton>("PushButton5")->click();
      fixture.window().file_list().setCurrentItem(fixture.window().file_list().topLevelItem(0));
      fixture.window().file_list().RemoveSelectedRow();
      QCOMPARE(fixture.window().file_list().RowCount(), 3);
      checked = true;
    });
    fixture.Split();
    QVERIFY(checked);
    // 32 is 2 x 16, so only a and b yield pieces; the pointer and busy state return to idle once
    // the run ends.
    QCOMPARE(fixture.Pieces().size(), 32);
    QCOMPARE(fixture.window().pointer(), Form1::Pointer::kDefault);
    QCOMPARE(fixture.window().busy(), Form1::Busy::kIdle);
    // Once idle, Clear List works and empties the list.
    fixture.Control<QPushButton>("PushButton5")->click();
    QCOMPARE(fixture.window().file_list().RowCount(), 0);
  }

  void refusedRunChangesNothing() {
    SplitFixture fixture;
    fixture.Grid("0", "0");
    // The grid is 0x0, but with an empty list the refusal names the list first.
    fixture.Split();
    QCOMPARE(fixture.dialogs().Messages(), QStringList("No files added."));
    fixture.AddPicture("in/a.png", Blocks(8, 8, 1));
    fixture.Control<QLineEdit>("Text3")->setText(fixture.sandbox().Path("nowhere"));
    fixture.Split();
    fixture.Control<QLineEdit>("Text3")->setText(fixture.output);
    fixture.Split();
    // Refusals come in the order list, folder, grid; none of them starts a run or writes a piece.
    QCOMPARE(fixture.dialogs().Messages(),
             QStringList({"No files added.", "Folder does not exist. Please select another folder.",
                          "You must enter a valid row number."}));
    QVERIFY(!fixture.window().is_splitting());
    QCOMPARE(fixture.window().pointer(), Form1::Pointer::kDefault);
    QVERIFY(fixture.Pieces().isEmpty());
  }

  void outputFolderFieldAndItsKey() {
    Form1Fixture fixture;
    // The output field starts as the desktop folder with a trailing slash.
    fixture.Start();
    QLineEdit* field = fixture.Control<QLineEdit>("Text3");
    QPushButton* browse = fixture.Control<QPushButton>("PushButton3");

    browse->click();  // cancelled: nothing changes
    QCOMPARE(fixture.dialogs().shown().last().extra, QString());
    QCOMPARE(field->text(), fixture.desktop_folder() + "/");
    // A cancelled browse stores nothing under LastFolderDot.
    QVERIFY(!fixture.settings().Contains("LastFolderDot"));

    fixture.dialogs().QueueBrowse("/chosen/folder");
    browse->click();
    QCOMPARE(field->text(), QStringLiteral("/chosen/folder"));
    // A chosen folder is stored under the field's own key and under LastFolderDot. The next browse
    // opens there with the "Please select folder:" prompt.
    QCOMPARE(fixture.settings().Read("Text3"), QStringLiteral("/chosen/folder"));
    QCOMPARE(fixture.settings().Read("LastFolderDot"), QStringLiteral("/chosen/folder"));
    browse->click();
    QCOMPARE(fixture.dialogs().shown().last().extra, QStringLiteral("/chosen/folder"));
    QCOMPARE(fixture.dialogs().shown().last().text, QStringLiteral("Please select folder:"));
  }
};

// The macro supplies main for the slots, and the moc include supplies the meta code Q_OBJECT
// needs.
KESTROVA_TEST_MAIN(SplitRunTest)
#include "test_split_run.moc"
