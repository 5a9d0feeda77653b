/*
 * Tests the window's folder intake: "Add All" (PushButton4) answered by a queued folder browse,
 * folders and files dropped on the list, and OpenPaths. The checks cover which files become rows
 * and in what order, the settings remembered, the pointer and busy state while a scan runs, and
 * list editing held back until it ends. Timers queued before a click fire only while the scan lets
 * events through, which is how the tests look inside a running scan. The close-during-scan case
 * runs this same program again as a child process, picked out by main from its arguments, and
 * reads the child's printed row count.
 */
#include "file_list_view.h"
#include "form1_fixture.h"
#include "test_main.h"

#include <QApplication>

#include <QDir>
#include <QDropEvent>
#include <QMimeData>
#include <QProcess>
#include <QPushButton>
#include <QTimer>

#include <sys/stat.h>

using namespace kestrova;
using kestrova::testing::Form1Fixture;

namespace {

// Takes the list by value and sorts the copy, for comparing rows whose order among siblings is not
// fixed.
QStringList Sorted(QStringList list) {
  list.sort();
  return list;
}

// Delivers a real drag of `data` over the list and, when it is accepted, the drop.
bool DragAndDrop(FileListView& list, const QMimeData& data) {
  // Events go to the viewport, where an item view handles drags, not to the list widget itself.
  QWidget* target = list.viewport();
  const QPoint at(10, 10);
  QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(target, &enter);
  QDragMoveEvent move(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(target, &move);
  // Both the enter and the move must be accepted, as in a real drag; otherwise no drop is sent and
  // false is returned.
  if (!enter.isAccepted() || !move.isAccepted()) {
    return false;
  }
  QDropEvent drop(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(target, &drop);
  return drop.isAccepted();
}

// The caller owns the returned object. Each path becomes a file URL with no check that it exists;
// droppedFoldersAndFiles passes a missing one on purpose.
QMimeData* FileDrag(const QStringList& paths) {
  auto* data = new QMimeData;
  QList<QUrl> urls;
  for (const QString& path : paths) {
    urls << QUrl::fromLocalFile(path);
  }
  data->setUrls(urls);
  return data;
}

// The child side of closingDuringAScanEndsTheProgram: a window that scans `root` (dropped, or
// through "Add All") in its event loop and is closed as soon as the scan is under way.
int CloseDuringScanChild(char** argv) {
  // Test mode keeps the child's settings and standard folders apart from the user's, as main does
  // for the parent.
  QStandardPaths::setTestModeEnabled(true);
  // Only the program name reaches QApplication, so the flag, mode and root arguments are never
  // parsed as Qt options.
  int app_argc = 1;
  QApplication app(app_argc, argv);
  // argv[2] is "drop" or "addall" from the parent; any value other than "drop" takes the "Add All"
  // path.
  const bool drop = qstrcmp(argv[2], "drop") == 0;
  const QString root = QString::fromLocal8Bit(argv[3]);
  Form1Fixture fixture;
  Form1& window = fixture.Start();
  window.show();
  // Fires whenever the scan lets events through, once it has begun.
  bool scan_begun = false;
  // Checking scan_begun keeps it from closing the window before the intake starts. After closing
  // the window it stops itself so it fires only once.
  QTimer closer;
  QObject::connect(&closer, &QTimer::timeout, &window, [&] {
    if (scan_begun) {
      closer.stop();
      window.close();
    }
  });
  closer.start(0);
  std::unique_ptr<QMimeData> data(FileDrag({root}));
  // scan_begun is set just before the intake starts, and the whole intake runs inside this
  // callback. app.exec() returns once closing the window ends the event loop.
  QTimer::singleShot(0, &window, [&] {
    scan_begun = true;
    if (drop) {
      DragAndDrop(window.file_list(), *data);
    } else {
      fixture.dialogs().QueueBrowse(root);
      fixture.Control<QPushButton>("PushButton4")->click();
    }
  });
  app.exec();
  // The parent parses these two lines: VISIBLE must be 0 and ROWS below the number of files in the
  // tree.
  QTextStream(stdout) << "ROWS " << window.file_list().RowCount() << "\nVISIBLE "
                      << int(window.isVisible()) << '\n';
  return 0;
}

}  // namespace

class AddFolderTest : public QObject {
  Q_OBJECT

  static void ClickAddAll(Form1Fixture& fixture) {
    fixture.Control<QPushButton>("PushButton4")->click();
  }

 private slots:
  void addsThePngFilesOfTheFolder() {
    Form1Fixture fixture;
    // "~b.png", "d.txt" and ".hidden.png" must be left out, while "c.PNG" is taken despite its
    // upper-case extension.
    fixture.sandbox().Add({"pics/a.png", "pics/~b.png", "pics/c.PNG", "pics/d.txt",
                           "pics/.hidden.png", "pics/.kept.png"});
    // Hidden and read-only (35) stays in; hidden alone (34) is left out.
    QVERIFY(::chmod(qPrintable(fixture.sandbox().Path("pics/.kept.png")), 0444) == 0);
    Form1& window = fixture.Start();
    fixture.dialogs().QueueBrowse(fixture.sandbox().Path("pics"));
    ClickAddAll(fixture);
    const QString pics = fixture.sandbox().Path("pics");
    QCOMPARE(Sorted(window.file_list().RowTexts()),
             QStringList({pics + "/.kept.png", pics + "/a.png", pics + "/c.PNG"}));
    // The chosen folder is saved as LastFolder and the extension as "png", the same keys
    // cancelStillSavesTheExtensionOnly checks.
    QCOMPARE(fixture.settings().Read("LastFolder"), pics);
    QCOMPARE(fixture.settings().Read("Extension"), QStringLiteral("png"));
    QCOMPARE(window.pointer(), Form1::Pointer::kDefault);
    QVERIFY(fixture.dialogs().Messages().isEmpty());
  }

  void treeComesInBreadthFirstOrder() {
    Form1Fixture fixture;
    // One file per folder at depths 0 to 3 below t. The checks require each depth's files before
    // the next depth's and leave the order within a depth open, hence Sorted on each pair.
    fixture.sandbox().Add(
        {"t/1.png", "t/A/2.png", "t/B/3.png", "t/A/C/4.png", "t/B/D/5.png", "t/A/C/E/6.png"});
    Form1& window = fixture.Start();
    fixture.dialogs().QueueBrowse(fixture.sandbox().Path("t"));
    ClickAddAll(fixture);
    QStringList names;
    for (const QString& row : window.file_list().RowTexts()) {
      names << QFileInfo(row).fileName();
    }
    QCOMPARE(names.size(), 6);
    QCOMPARE(names.first(), QStringLiteral("1.png"));
    QCOMPARE(Sorted(names.mid(1, 2)), QStringList({"2.png", "3.png"}));
    QCOMPARE(Sorted(names.mid(3, 2)), QStringList({"4.png", "5.png"}));
    QCOMPARE(names.last(), QStringLiteral("6.png"));
  }

  void folderWithoutPicturesStillRemembersTheFolder() {
    Form1Fixture fixture;
    fixture.sandbox().Add({"empty/readme.txt"});
    Form1& window = fixture.Start();
    fixture.dialogs().QueueBrowse(fixture.sandbox().Path("empty"));
    ClickAddAll(fixture);
    QCOMPARE(window.file_list().RowCount(), 0);
    // A folder that gives no rows is still stored as LastFolder, and no message is shown.
    QCOMPARE(fixture.settings().Read("LastFolder"), fixture.sandbox().Path("empty"));
    QVERIFY(fixture.dialogs().Messages().isEmpty());
  }

  void cancelStillSavesTheExtensionOnly() {
    Form1Fixture fixture;
    fixture.settings().Write("LastFolder", "/earlier");
    fixture.Start();
    // No browse answer is queued, so the browse is cancelled. Extension is saved but LastFolder
    // keeps "/earlier", which the browse dialog is given as its starting folder.
    ClickAddAll(fixture);
    QCOMPARE(fixture.settings().Read("Extension"), QStringLiteral("png"));
    QCOMPARE(fixture.settings().Read("LastFolder"), QStringLiteral("/earlier"));
    const auto& browse = fixture.dialogs().shown().last();
    QCOMPARE(browse.text, QStringLiteral("Please select folder:"));
    QCOMPARE(browse.extra, QStringLiteral("/earlier"));
  }

  void listEditingWaitsWhileTheScanRuns() {
    Form1Fixture fixture;
    QStringList tree;
    // Forty folders, each two levels deep, give the scan enough to visit that the timer below
    // fires while it is still running.
    for (int i = 0; i < 40; ++i) {
      tree << QStringLiteral("big/f%1/g/p.png").arg(i);
    }
    fixture.sandbox().Add(tree);
    Form1& window = fixture.Start();
    window.file_list().AppendRows({"/kept.png"});
    window.file_list().setCurrentItem(window.file_list().topLevelItem(0));
    fixture.dialogs().QueueBrowse(fixture.sandbox().Path("big"));
    bool busy_seen = false;
    // Queued before the click, so it runs only once the scan lets events through. It tries Delete
    // on the selected row, Clear List, and a mouse move over PushButton1 that must still leave the
    // hourglass showing.
    QTimer::singleShot(0, &window, [&] {
      busy_seen = window.IsBusy();
      QTest::keyClick(&window.file_list(), Qt::Key_Delete);
      fixture.Control<QPushButton>("PushButton5")->click();
      QMouseEvent move(QEvent::MouseMove, QPointF(2, 2),
                       fixture.Control<QPushButton>("PushButton1")->mapToGlobal(QPointF(2, 2)),
                       Qt::NoButton, Qt::NoButton, Qt::NoModifier);
      QCoreApplication::sendEvent(fixture.Control<QPushButton>("PushButton1"), &move);
      // busy_seen stays true only if the window was busy and the pointer was still the hourglass
      // after the move.
      busy_seen = busy_seen && window.pointer() == Form1::Pointer::kHourglass;
    });
    ClickAddAll(fixture);
    QVERIFY(busy_seen);
    // 40 found files plus "/kept.png": neither Delete nor Clear List removed anything during the
    // scan.
    QCOMPARE(window.file_list().RowCount(), 41);
    QCOMPARE(window.file_list().RowText(1), QStringLiteral("/kept.png"));
  }

  void addAllDuringAnotherIntakeKeepsTheHourglass_data() {
    // Only an outer "Add All" shows the hourglass itself; a dropped or Open With folder scans with
    // the normal pointer.
    QTest::addColumn<QByteArray>("outer");
    QTest::addColumn<bool>("outer_shows_hourglass");
    QTest::newRow("during a dropped folder") << QByteArray("drop") << false;
    QTest::newRow("during an Open With folder") << QByteArray("open with") << false;
    QTest::newRow("during another Add All") << QByteArray("addall") << true;
  }

  // "Add All" clicked while another intake scans shows the hourglass, and Delete and Clear List
  // change nothing until it ends; then the pointer is the outer intake's, and once the last
  // intake has ended the window is idle and every folder's files are in the list.
  void addAllDuringAnotherIntakeKeepsTheHourglass() {
    QFETCH(QByteArray, outer);
    QFETCH(bool, outer_shows_hourglass);
    Form1Fixture fixture;
    QStringList tree;
    // 20 files under each of two folders: "first" for the outer intake, "second" for the inner
    // "Add All".
    for (int i = 0; i < 20; ++i) {
      tree << QStringLiteral("first/f%1/g/p.png").arg(i)
           << QStringLiteral("second/f%1/p.png").arg(i);
    }
    fixture.sandbox().Add(tree);
    Form1& window = fixture.Start();
    window.file_list().AppendRows({"/kept.png"});
    const auto try_to_edit = [&] {
      window.file_list().setCurrentItem(window.file_list().topLevelItem(0));
      QTest::keyClick(&window.file_list(), Qt::Key_Delete);
      fixture.Control<QPushButton>("PushButton5")->click();
    };
    bool inner_checked = false;
    bool outer_checked = false;
    // Fires during the outer scan. It queues the inner check and then starts the inner "Add All",
    // whose own scan fires that check. When the inner click returns, the pointer must again be the
    // outer intake's.
    QTimer::singleShot(0, &window, [&] {
      QCOMPARE(window.pointer() == Form1::Pointer::kHourglass, outer_shows_hourglass);
      QTimer::singleShot(0, &window, [&] {
        QCOMPARE(window.busy(), Form1::Busy::kAddingFolder);
        QCOMPARE(window.pointer(), Form1::Pointer::kHourglass);
        try_to_edit();
        QCOMPARE(window.file_list().RowText(1), QStringLiteral("/kept.png"));
        inner_checked = true;
      });
      fixture.dialogs().QueueBrowse(fixture.sandbox().Path("second"));
      ClickAddAll(fixture);
      QCOMPARE(window.pointer() == Form1::Pointer::kHourglass, outer_shows_hourglass);
      QVERIFY(window.busy() != Form1::Busy::kIdle);
      outer_checked = true;
    });
    if (outer == "addall") {
      fixture.dialogs().QueueBrowse(fixture.sandbox().Path("first"));
      ClickAddAll(fixture);
    } else if (outer == "drop") {
      const std::unique_ptr<QMimeData> data(FileDrag({fixture.sandbox().Path("first")}));
      QVERIFY(DragAndDrop(window.file_list(), *data));
    } else {
      window.OpenPaths({fixture.sandbox().Path("first")});
    }
    QVERIFY(inner_checked);
    QVERIFY(outer_checked);
    QCOMPARE(window.busy(), Form1::Busy::kIdle);
    QCOMPARE(window.pointer(), Form1::Pointer::kDefault);
    // 20 + 20 files plus "/kept.png" make 41, and with every intake over, Clear List now empties
    // the list.
    QCOMPARE(window.file_list().RowCount(), 41);
    fixture.Control<QPushButton>("PushButton5")->click();
    QCOMPARE(window.file_list().RowCount(), 0);
  }

  void closingDuringAScanEndsTheProgram_data() {
    QTest::addColumn<QByteArray>("how");
    QTest::newRow("dropped folder") << QByteArray("drop");
    QTest::newRow("Add All") << QByteArray("addall");
  }

  // Closing the window while a large tree is scanned stops the scan at its next folder and ends
  // the program; the rows found so far are of no more use.
  void closingDuringAScanEndsTheProgram() {
    QFETCH(QByteArray, how);
    Form1Fixture fixture;
    QStringList entries;
    // 40 × 40 folders hold 1600 files, so the scan is far from done when the child closes the
    // window.
    for (int i = 0; i < 40; ++i) {
      for (int j = 0; j < 40; ++j) {
        entries << QStringLiteral("tree/d%1/e%2/p.png").arg(i).arg(j);
      }
    }
    fixture.sandbox().Add(entries);
    QProcess child;
    // The child is this same test program, which main sends to CloseDuringScanChild because of the
    // first argument.
    child.start(QCoreApplication::applicationFilePath(),
                {"--close-during-scan", QString::fromLatin1(how), fixture.sandbox().Path("tree")});
    // Waits up to 60 seconds; a child that keeps running after the close fails here.
    QVERIFY2(child.waitForFinished(60000), "the program did not end");
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), 0);
    const QByteArray out = child.readAllStandardOutput();
    QVERIFY2(out.contains("VISIBLE 0"), out.constData());
    // Takes the number after "ROWS " up to the end of its line; fewer rows than files shows that
    // the scan stopped early.
    const int rows = out.mid(out.indexOf("ROWS ") + 5).split('\n').value(0).toInt();
    QVERIFY2(rows < entries.size(), out.constData());
  }

  void droppedFoldersAndFiles() {
    Form1Fixture fixture;
    fixture.sandbox().Add(
        {"one/a.png", "one/~skip.txt", "one/sub/b.jpg", "two/c.txt", "notes.txt"});
    Form1& window = fixture.Start();
    const std::unique_ptr<QMimeData> data(
        FileDrag({fixture.sandbox().Path("one"), fixture.sandbox().Path("two"),
                  fixture.sandbox().Path("notes.txt"), fixture.sandbox().Path("vanished.png")}));
    QVERIFY(DragAndDrop(window.file_list(), *data));
    // The dropped folders bring in every file except "~skip.txt", whatever its extension. The
    // dropped file is added as it is, and the missing path gives no row and no dialog.
    QCOMPARE(
        window.file_list().RowTexts(),
        QStringList({fixture.sandbox().Path("one/a.png"), fixture.sandbox().Path("one/sub/b.jpg"),
                     fixture.sandbox().Path("two/c.txt"), fixture.sandbox().Path("notes.txt")}));
    QVERIFY(fixture.dialogs().shown().isEmpty());
    QCOMPARE(window.pointer(), Form1::Pointer::kDefault);
  }

  void draggedTextIsRefused() {
    Form1Fixture fixture;
    Form1& window = fixture.Start();
    QMimeData text;
    text.setText("/pics/a.png");
    // Text-only data carries no URLs, so the drag is refused and nothing is added.
    QVERIFY(!DragAndDrop(window.file_list(), text));
    QCOMPARE(window.file_list().RowCount(), 0);
  }
};

int main(int argc, char** argv) {
  // The child needs the flag plus two more arguments; argc > 3 makes sure argv[2] and argv[3]
  // exist.
  if (argc > 3 && qstrcmp(argv[1], "--close-during-scan") == 0) {
    return CloseDuringScanChild(argv);
  }
  QStandardPaths::setTestModeEnabled(true);
  QApplication app(argc, argv);
  // Fonts are sized as at 96 DPI whatever the screen, so widget sizes match from machine to
  // machine.
  app.setAttribute(Qt::AA_Use96Dpi, true);
  AddFolderTest test;
  QTEST_SET_MAIN_SOURCE_PATH
  return QTest::qExec(&test, argc, argv);
}
#include "test_add_folder.moc"
